// The page's side of the bridge that the desktop shell injects as `window.corvanta`
// before any page script runs. The shell's header declares the same members; names and shapes
// are fixed so that a fake written from this file drives the real page.

export type DragDropEvent =
  | { type: "enter"; paths?: string[] }
  | { type: "over"; paths?: string[] }
  | { type: "drop"; paths?: string[] }
  | { type: "leave"; paths?: string[] };

export interface OpenDialogOptions {
  multiple: boolean;
  directory: boolean;
  title?: string;
}

export type NotificationPermissionAnswer = "granted" | "denied" | "default";

export interface CorvantaBridge {
  /** Runs one of the back end's commands. Resolves with its JSON answer (null when it has none);
   *  rejects with the error text, a plain string, exactly as the back end wrote it. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a back-end event; resolves with the function that unsubscribes. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /** Address under which the page may load a local file that allow_preview admitted. Pure. */
  localFileUrl(path: string): string;
  /** Native open dialog. Cancel resolves null; one choice may come back as one string. */
  openDialog(o: OpenDialogOptions): Promise<string | string[] | null>;
  notification: {
    isPermissionGranted(): Promise<boolean>;
    requestPermission(): Promise<NotificationPermissionAnswer>;
    /** Failures are swallowed by the shell. */
    show(o: { title: string; body: string }): void;
  };
  window: { isFocused(): Promise<boolean>; isVisible(): Promise<boolean> };
  clipboard: { writeText(text: string): Promise<void> };
  /** File drag-and-drop over the window: enter and drop carry native paths. */
  onDragDrop(h: (e: DragDropEvent) => void): Promise<() => void>;
}

declare global {
  interface Window {
    readonly corvanta?: CorvantaBridge;
  }
}

/** Text of the failure when the page runs outside the desktop window. */
export const NO_BRIDGE = "桌面通道不可用：请在 Corvanta 桌面程序中打开此页面";

/** The injected bridge. Read at each use, never cached, so a page loaded without it fails
 *  per call (and tests can install their own). */
export function getBridge(): CorvantaBridge {
  const bridge = window.corvanta;
  if (!bridge) throw new Error(NO_BRIDGE);
  return bridge;
}
