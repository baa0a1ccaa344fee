import { ArrowRight, ShieldAlert, ShieldCheck } from "lucide-react";
import type { TransferTask } from "../../api/types";
import { formatBytes, formatEta, formatSpeed, progressPercent } from "../../lib/format";
import {
  fileTypeIcon,
  taskActionLook,
  taskActions,
  taskStatusLabel,
  taskStatusTone,
  toneChipClass,
  type TaskAction,
} from "./taskRules";

export interface TaskCardProps {
  task: TransferTask;
  onAction: (action: TaskAction, task: TransferTask) => void;
}

export function TaskCard({ task, onAction }: TaskCardProps) {
  const percent = progressPercent(task.receivedBytes, task.fileSize);
  const { tone, bar } = taskStatusTone(task);
  const { icon: FileIcon, color } = fileTypeIcon(task.fileName);
  const transferring = task.status === "transferring";

  return (
    <li className="rounded-2xl border border-stone-200 bg-white p-4 shadow-xs dark:border-stone-800 dark:bg-stone-900">
      <div className="flex items-start gap-3">
        <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-stone-100 dark:bg-stone-800">
          <FileIcon className={`h-5 w-5 ${color}`} aria-hidden />
        </div>
        <div className="min-w-0 flex-1">
          <div className="flex min-w-0 items-baseline gap-2">
            <span className="truncate text-sm font-semibold text-stone-800 dark:text-stone-100" title={task.fileName}>
              {task.fileName}
            </span>
            <span className="shrink-0 text-xs text-stone-400 tabular-nums dark:text-stone-500">
              {formatBytes(task.fileSize)}
            </span>
          </div>
          <div className="mt-1 flex min-w-0 flex-wrap items-center gap-x-1.5 gap-y-0.5 text-xs text-stone-500 dark:text-stone-400">
            <span className="max-w-[14rem] truncate" title={task.fromDeviceName}>
              {task.fromDeviceName}
            </span>
            <ArrowRight className="h-3 w-3 shrink-0" aria-hidden />
            <span className="max-w-[14rem] truncate" title={task.toDeviceName}>
              {task.toDeviceName}
            </span>
            <span aria-hidden>•</span>
            <span className="tabular-nums">
              分片 {task.completedChunks}/{task.totalChunks} ({formatBytes(task.chunkSize)}/片)
            </span>
          </div>
        </div>
        <div className="flex shrink-0 items-center gap-1.5">
          <span
            className={`rounded-full border px-2.5 py-0.5 text-xs font-medium whitespace-nowrap tabular-nums ${toneChipClass[tone]}`}
          >
            {taskStatusLabel(task, percent)}
          </span>
          {taskActions(task).map((action) => {
            const look = taskActionLook[action];
            const Icon = look.icon;
            return (
              <button
                key={action}
                type="button"
                title={look.tooltip}
                aria-label={look.tooltip}
                onClick={() => onAction(action, task)}
                className={`flex h-8 w-8 items-center justify-center rounded-lg border border-stone-200 text-stone-500 transition-colors dark:border-stone-700 dark:text-stone-400 ${
                  look.danger
                    ? "hover:border-rose-200 hover:bg-rose-50 hover:text-rose-600 dark:hover:border-rose-500/30 dark:hover:bg-rose-500/15 dark:hover:text-rose-300"
                    : "hover:border-emerald-200 hover:bg-emerald-50 hover:text-emerald-700 dark:hover:border-emerald-500/30 dark:hover:bg-emerald-500/15 dark:hover:text-emerald-300"
                }`}
              >
                <Icon className="h-4 w-4" aria-hidden />
              </button>
            );
          })}
        </div>
      </div>

      <div
        className="mt-3 h-2.5 overflow-hidden rounded-full bg-stone-100 dark:bg-stone-800"
        role="progressbar"
        aria-label={`${task.fileName} 进度`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div
          data-testid="progress-fill"
          className={`relative h-full overflow-hidden rounded-full transition-[width] duration-300 ${bar} ${
            transferring ? "progress-sheen" : ""
          }`}
          style={{ width: `${percent}%` }}
        />
      </div>

      <div className="mt-2 flex flex-wrap items-center justify-between gap-x-4 gap-y-1 text-xs text-stone-500 dark:text-stone-400">
        <div className="flex items-center gap-1.5 tabular-nums">
          <span>实时速率: {formatSpeed(task.speedBps)}</span>
          <span aria-hidden>•</span>
          <span>预计剩余: {formatEta(task.etaSeconds)}</span>
        </div>
        <div className="flex items-center gap-2">
          {task.hashVerified === true ? (
            <span className="flex items-center gap-1 rounded-md border border-emerald-200 bg-emerald-50 px-1.5 py-0.5 font-medium text-emerald-700 dark:border-emerald-500/30 dark:bg-emerald-500/15 dark:text-emerald-300">
              <ShieldCheck className="h-3.5 w-3.5" aria-hidden />
              SHA-256 校验通过
            </span>
          ) : task.hashVerified === false ? (
            <span className="flex items-center gap-1 rounded-md border border-rose-200 bg-rose-50 px-1.5 py-0.5 font-medium text-rose-700 dark:border-rose-500/30 dark:bg-rose-500/15 dark:text-rose-300">
              <ShieldAlert className="h-3.5 w-3.5" aria-hidden />
              校验失败，已丢弃
            </span>
          ) : null}
          <span className="font-mono tabular-nums">
            {formatBytes(task.receivedBytes)} / {formatBytes(task.fileSize)}
          </span>
        </div>
      </div>

      {task.error ? (
        <p className="selectable mt-3 rounded-lg border border-rose-200 bg-rose-50 px-3 py-2 text-xs break-words text-rose-700 dark:border-rose-500/30 dark:bg-rose-500/10 dark:text-rose-300">
          {task.error}
        </p>
      ) : null}
    </li>
  );
}
