import { Laptop, Monitor, Smartphone, type LucideIcon } from "lucide-react";
import type { ChatMessage, DeviceType, ReceivedFile, TransferTask } from "../../api/types";

/** A peer heard from within this window counts as present in the chat column. */
export const CHAT_PRESENCE_MS = 30_000;

export function isPeerPresent(lastSeen: number, now: number): boolean {
  return lastSeen > 0 && now - lastSeen < CHAT_PRESENCE_MS;
}

export interface DeviceIconStyle {
  icon: LucideIcon;
  /** Whole class names, so the style sheet generator sees each one. */
  tone: string;
}

export function deviceIconStyle(type: DeviceType | string): DeviceIconStyle {
  switch (type) {
    case "android":
      return { icon: Smartphone, tone: "text-emerald-500" };
    case "pc_windows":
      return { icon: Monitor, tone: "text-amber-500" };
    case "pc_mac":
      return { icon: Laptop, tone: "text-violet-500" };
    default:
      return { icon: Monitor, tone: "text-stone-500" };
  }
}

/** The local file a file card stands for: its own path, else the saved received file that
 *  still exists, else the transfer's path. */
export function cardLocalPath(
  message: ChatMessage,
  receivedFiles: readonly ReceivedFile[],
  tasks: readonly TransferTask[],
): string | null {
  return localPathFinder(receivedFiles, tasks)(message);
}

/** `cardLocalPath` for many cards over the same lists: the lists are indexed once. */
export function localPathFinder(
  receivedFiles: readonly ReceivedFile[],
  tasks: readonly TransferTask[],
): (message: ChatMessage) => string | null {
  const received = new Map<string, string>();
  for (const f of receivedFiles) if (f.exists && !received.has(f.fileId)) received.set(f.fileId, f.savedPath);
  const sent = new Map<string, string>();
  for (const t of tasks) if (t.localPath && !sent.has(t.fileId)) sent.set(t.fileId, t.localPath);
  return (message) => {
    if (message.localPath) return message.localPath;
    const fileId = message.fileMetadata?.fileId;
    if (!fileId) return null;
    return received.get(fileId) ?? sent.get(fileId) ?? null;
  };
}

const IMAGE_EXTENSIONS: ReadonlySet<string> = new Set(["jpg", "jpeg", "png", "gif", "webp", "bmp", "avif"]);

export function isPreviewableImage(fileName: string, fileType: string): boolean {
  if (fileType.startsWith("image/")) return true;
  const dot = fileName.lastIndexOf(".");
  return IMAGE_EXTENSIONS.has(fileName.slice(dot + 1).toLowerCase());
}
