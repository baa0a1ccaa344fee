import { Trash2 } from "lucide-react";
import type { ReceivedFile } from "../../api/types";

export interface RemoveRecordDialogProps {
  file: ReceivedFile;
  onCancel: () => void;
  onConfirm: () => void;
}

/** Asks before a history entry goes; the file itself is never touched. */
export function RemoveRecordDialog({ file, onCancel, onConfirm }: RemoveRecordDialogProps) {
  return (
    <div
      data-testid="remove-backdrop"
      className="fixed inset-0 z-50 flex items-center justify-center bg-stone-950/45 p-4 backdrop-blur-[2px]"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="remove-record-title"
        className="w-full max-w-md rounded-2xl border border-stone-200 bg-white p-5 text-stone-800 shadow-2xl dark:border-stone-800 dark:bg-stone-900 dark:text-stone-100"
      >
        <div className="flex items-center gap-3">
          <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-rose-50 text-rose-600 dark:bg-rose-500/15 dark:text-rose-300">
            <Trash2 className="h-5 w-5" aria-hidden />
          </div>
          <h2 id="remove-record-title" className="text-base font-semibold">
            从列表中移除？
          </h2>
        </div>
        <p className="mt-3 text-sm leading-6 text-stone-600 dark:text-stone-300">
          仅删除这条接收记录，文件本身保留在{" "}
          <span className="selectable rounded bg-stone-100 px-1 py-0.5 font-mono text-xs break-all text-stone-800 dark:bg-stone-800 dark:text-stone-100">
            {file.savedPath}
          </span>
          ，磁盘上不会有任何改动。
        </p>
        <div className="mt-5 flex justify-end gap-2">
          <button
            type="button"
            onClick={onCancel}
            className="rounded-lg border border-stone-200 bg-white px-4 py-2 text-sm font-medium text-stone-700 transition-colors hover:bg-stone-50 dark:border-stone-700 dark:bg-stone-900 dark:text-stone-200 dark:hover:bg-stone-800"
          >
            取消
          </button>
          <button
            type="button"
            onClick={onConfirm}
            className="rounded-lg bg-rose-600 px-4 py-2 text-sm font-medium text-white shadow-xs transition-colors hover:bg-rose-700"
          >
            移除记录
          </button>
        </div>
      </div>
    </div>
  );
}
