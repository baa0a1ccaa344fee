// What a transfer card shows for a task: its status text, colours, actions and file icon.
import {
  Check,
  FileArchive,
  FileCode,
  FileText,
  Image as ImageIcon,
  Package,
  Pause,
  Play,
  Trash2,
  Video,
  X,
  type LucideIcon,
} from "lucide-react";
import type { TransferStatus, TransferTask } from "../../api/types";
import type { Tone } from "../../components/looks";

export const chunkSizeOptions: ReadonlyArray<{ label: string; size: number }> = [
  { label: "1MB (抗抖动)", size: 1048576 },
  { label: "2MB (推荐平衡)", size: 2097152 },
  { label: "4MB (高速吞吐)", size: 4194304 },
];

const FINISHED: ReadonlySet<TransferStatus> = new Set(["completed", "cancelled", "failed"]);

export function isFinished(task: Pick<TransferTask, "status">): boolean {
  return FINISHED.has(task.status);
}

type StatusFields = Pick<TransferTask, "status" | "direction" | "hashVerified">;

function isBadHash(task: StatusFields): boolean {
  return task.status === "completed" && task.hashVerified === false;
}

export function taskStatusLabel(task: StatusFields, percent: number): string {
  switch (task.status) {
    case "completed":
      return isBadHash(task) ? "校验未通过" : "传输已完成";
    case "paused":
      return "已暂停 (可续传)";
    case "failed":
      return "传输中断 (待重试)";
    case "cancelled":
      return "已取消";
    case "negotiating":
      return "计算哈希并协商中...";
    case "pending":
      return task.direction === "download" ? "等待你确认接收" : "等待对端确认";
    default:
      return `传输中 · ${percent}%`;
  }
}

export type TaskTone = Extract<Tone, "emerald" | "amber" | "rose">;

export interface StatusTone {
  tone: TaskTone;
  /** Solid fill of the progress bar. */
  bar: string;
}

export function taskStatusTone(task: StatusFields): StatusTone {
  if (isBadHash(task)) return { tone: "rose", bar: "bg-rose-500" };
  switch (task.status) {
    case "completed":
      return { tone: "emerald", bar: "bg-emerald-500" };
    case "paused":
    case "pending":
      return { tone: "amber", bar: "bg-amber-500" };
    case "failed":
    case "cancelled":
      return { tone: "rose", bar: "bg-rose-500" };
    default:
      return { tone: "emerald", bar: "bg-emerald-600" };
  }
}

export type TaskAction = "accept" | "reject" | "pause" | "resume" | "cancel" | "delete";

/** The buttons beside a task's status chip, in the order they are shown. */
export function taskActions(task: Pick<TransferTask, "status" | "direction">): TaskAction[] {
  const { status, direction } = task;
  const upload = direction === "upload";
  const pendingDownload = status === "pending" && direction === "download";
  const actions: TaskAction[] = [];
  if (pendingDownload) actions.push("accept", "reject");
  if (status === "transferring" && upload) actions.push("pause");
  if ((status === "paused" || status === "failed") && upload) actions.push("resume");
  if (status !== "completed" && status !== "cancelled" && !pendingDownload) actions.push("cancel");
  if (FINISHED.has(status)) actions.push("delete");
  return actions;
}

export const taskActionLook: Record<TaskAction, { icon: LucideIcon; tooltip: string; danger: boolean }> = {
  accept: { icon: Check, tooltip: "同意接收", danger: false },
  reject: { icon: X, tooltip: "拒绝接收", danger: true },
  pause: { icon: Pause, tooltip: "暂停传输", danger: false },
  resume: { icon: Play, tooltip: "断点续传恢复", danger: false },
  cancel: { icon: X, tooltip: "取消传输", danger: true },
  delete: { icon: Trash2, tooltip: "从列表中删除（不影响已保存的文件）", danger: true },
};

export type FileKind = "image" | "video" | "archive" | "package" | "code" | "text";

const KIND_BY_EXTENSION: Record<string, FileKind> = {};
const EXTENSIONS: Record<Exclude<FileKind, "text">, string[]> = {
  image: ["jpg", "jpeg", "png", "gif", "webp", "bmp", "heic"],
  video: ["mp4", "mkv", "mov", "avi", "webm"],
  archive: ["zip", "rar", "7z", "tar", "gz", "iso"],
  package: ["apk"],
  code: ["js", "ts", "tsx", "rs", "kt", "java", "json", "html", "css"],
};
for (const [kind, list] of Object.entries(EXTENSIONS) as Array<[FileKind, string[]]>) {
  for (const ext of list) KIND_BY_EXTENSION[ext] = kind;
}

export const fileKindLook: Record<FileKind, { icon: LucideIcon; color: string }> = {
  image: { icon: ImageIcon, color: "text-violet-500 dark:text-violet-400" },
  video: { icon: Video, color: "text-rose-500 dark:text-rose-400" },
  archive: { icon: FileArchive, color: "text-amber-500 dark:text-amber-400" },
  package: { icon: Package, color: "text-emerald-500 dark:text-emerald-400" },
  code: { icon: FileCode, color: "text-blue-500 dark:text-blue-400" },
  text: { icon: FileText, color: "text-stone-500 dark:text-stone-400" },
};

/** By the text after the name's last "."; a name without "." is taken whole. */
export function fileKind(fileName: string): FileKind {
  const ext = fileName.slice(fileName.lastIndexOf(".") + 1).toLowerCase();
  return Object.hasOwn(KIND_BY_EXTENSION, ext) ? KIND_BY_EXTENSION[ext] : "text";
}

export function fileTypeIcon(fileName: string): { icon: LucideIcon; color: string } {
  return fileKindLook[fileKind(fileName)];
}
