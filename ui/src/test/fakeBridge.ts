// A stand-in for the shell's `window.corvanta`, written from the bridge declaration: it records
// every command, answers from a script, and lets a test emit events and drag-drop gestures.
import type { CorvantaBridge, DragDropEvent, NotificationPermissionAnswer, OpenDialogOptions } from "../api/bridge";
import type { EventName, EventPayloads } from "../api/types";

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** A fixed answer, or a function of the arguments that returns one (a promise too).
 *  A thrown value or a rejected promise is the command's failure. */
export type Responder = unknown | ((args: Record<string, unknown>) => unknown);

type Listener = (payload: unknown) => void;

export interface FakeBridge {
  readonly bridge: CorvantaBridge;
  /** Every command run so far, in order. */
  readonly calls: RecordedCall[];
  /** Commands of one name, their arguments in order. */
  callsOf(cmd: string): Record<string, unknown>[];
  /** Answers `cmd` from now on. */
  answer(cmd: string, responder: Responder): void;
  /** Rejects `cmd` from now on with the error text. */
  fail(cmd: string, text: string): void;
  /** Delivers one event to every current listener of its name. */
  emit<E extends EventName>(event: E, payload: EventPayloads[E]): void;
  listenerCount(event: string): number;
  /** Holds every listen() answer until the returned function is called. */
  holdListens(): () => void;
  dragDrop(e: DragDropEvent): void;
  readonly notifications: Array<{ title: string; body: string }>;
  readonly clipboard: string[];
  readonly dialogs: OpenDialogOptions[];
  /** What the next open dialogs answer, first in first out; null (cancel) when empty. */
  readonly dialogAnswers: Array<string | string[] | null>;
  state: {
    focused: boolean;
    visible: boolean;
    permissionGranted: boolean;
    permissionAnswer: NotificationPermissionAnswer;
  };
  /** Puts the fake on window.corvanta; returns the function that removes it. */
  install(): () => void;
}

export function createFakeBridge(answers: Record<string, Responder> = {}): FakeBridge {
  const responders = new Map<string, Responder>(Object.entries(answers));
  const listeners = new Map<string, Set<Listener>>();
  const dragHandlers = new Set<(e: DragDropEvent) => void>();
  const calls: RecordedCall[] = [];
  const notifications: Array<{ title: string; body: string }> = [];
  const clipboard: string[] = [];
  const dialogs: OpenDialogOptions[] = [];
  const dialogAnswers: Array<string | string[] | null> = [];
  let held: Array<() => void> | null = null;
  const state: FakeBridge["state"] = { focused: true, visible: true, permissionGranted: true, permissionAnswer: "granted" };

  const settle = <T,>(value: T): Promise<T> => {
    if (!held) return Promise.resolve(value);
    return new Promise<T>((resolve) => held!.push(() => resolve(value)));
  };

  const bridge: CorvantaBridge = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args: structuredClone(args) });
      if (!responders.has(cmd)) return Promise.reject(`unknown command \`${cmd}\``);
      const responder = responders.get(cmd);
      try {
        const value = typeof responder === "function" ? (responder as (a: Record<string, unknown>) => unknown)(args) : responder;
        // Answers cross the bridge as JSON: hand out a copy, never the script's own object.
        return Promise.resolve(value).then((v) => (v === undefined ? null : structuredClone(v)));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set<Listener>();
      listeners.set(event, set);
      const entry: Listener = (payload) => handler(payload);
      set.add(entry);
      return settle(() => {
        set.delete(entry);
      });
    },
    localFileUrl: (path) => `corvanta-file://localhost/${encodeURIComponent(path)}`,
    openDialog(o) {
      dialogs.push(o);
      return Promise.resolve(dialogAnswers.length ? dialogAnswers.shift()! : null);
    },
    notification: {
      isPermissionGranted: () => Promise.resolve(state.permissionGranted),
      requestPermission: () => Promise.resolve(state.permissionAnswer),
      show: (o) => {
        notifications.push({ title: o.title, body: o.body });
      },
    },
    window: {
      isFocused: () => Promise.resolve(state.focused),
      isVisible: () => Promise.resolve(state.visible),
    },
    clipboard: {
      writeText: (text) => {
        clipboard.push(text);
        return Promise.resolve();
      },
    },
    onDragDrop(h) {
      dragHandlers.add(h);
      return settle(() => {
        dragHandlers.delete(h);
      });
    },
  };

  return {
    bridge,
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    answer: (cmd, responder) => {
      responders.set(cmd, responder);
    },
    fail: (cmd, text) => {
      responders.set(cmd, () => Promise.reject(text));
    },
    emit(event, payload) {
      for (const listener of [...(listeners.get(event) ?? [])]) listener(structuredClone(payload));
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    holdListens() {
      held = [];
      return () => {
        const release = held ?? [];
        held = null;
        for (const r of release) r();
      };
    },
    dragDrop(e) {
      for (const h of [...dragHandlers]) h(e);
    },
    notifications,
    clipboard,
    dialogs,
    dialogAnswers,
    state,
    install() {
      Object.defineProperty(window, "corvanta", { value: Object.freeze(bridge), configurable: true, writable: false });
      return () => {
        Reflect.deleteProperty(window, "corvanta");
      };
    },
  };
}
