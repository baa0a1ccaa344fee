import { memo } from "react";
import { ArrowRight, ShieldAlert, ShieldCheck } from "lucide-react";
import type { TransferTask } from "../../api/types";
import { buttonClass, cardClass, toneClass } from "../../components/looks";
import { formatBytes, formatEta, formatSpeed, progressPercent } from "../../lib/format";
import {
  fileTypeIcon,
  taskActionLook,
  taskActions,
  taskStatusLabel,
  taskStatusTone,
  type TaskAction,
} from "./taskRules";

export interface TaskCardProps {
  task: TransferTask;
  /** Its place in the list, read back by the list when it measures the card. */
  index: number;
  measure: (element: Element | null) => void;
  onAction: (action: TaskAction, task: TransferTask) => void;
}

/** Drawn again only when its task changes: a transfer reports many times a second, and a long
 *  queue would otherwise be redrawn whole for each report. */
export const TaskCard = memo(function TaskCard({ task, index, measure, onAction }: TaskCardProps) {
  const percent = progressPercent(task.receivedBytes, task.fileSize);
  const { tone, bar } = taskStatusTone(task);
  const { icon: FileIcon, color } = fileTypeIcon(task.fileName);
  const transferring = task.status === "transferring";

  return (
    <li ref={measure} data-index={index} className={`${cardClass} p-4`}>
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
            className={`rounded-full border px-2.5 py-0.5 text-xs font-medium whitespace-nowrap tabular-nums ${toneClass[tone]}`}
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
                className={buttonClass(look.danger ? "removal" : "confirm", "icon-sm")}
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
            <span className={`flex items-center gap-1 rounded-md border px-1.5 py-0.5 font-medium ${toneClass.emerald}`}>
              <ShieldCheck className="h-3.5 w-3.5" aria-hidden />
              SHA-256 校验通过
            </span>
          ) : task.hashVerified === false ? (
            <span className={`flex items-center gap-1 rounded-md border px-1.5 py-0.5 font-medium ${toneClass.rose}`}>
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
        <p className={`selectable mt-3 rounded-lg border px-3 py-2 text-xs leading-5 break-words ${toneClass.rose}`}>
          {task.error}
        </p>
      ) : null}
    </li>
  );
});
