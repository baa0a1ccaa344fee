import { useId } from "react";
import { Trash2 } from "lucide-react";
import type { ReceivedFile } from "../../api/types";
import { DialogFrame } from "../../components/Dialog";
import { buttonClass } from "../../components/looks";

export interface RemoveRecordDialogProps {
  file: ReceivedFile;
  onCancel: () => void;
  onConfirm: () => void;
}

/** Asks before a history entry goes; the file itself is never touched. */
export function RemoveRecordDialog({ file, onCancel, onConfirm }: RemoveRecordDialogProps) {
  const titleId = useId();
  return (
    <DialogFrame labelledBy={titleId} width="md" onBackdrop={onCancel}>
      <div className="p-5">
        <div className="flex items-center gap-3">
          <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-rose-50 text-rose-600 dark:bg-rose-500/15 dark:text-rose-300">
            <Trash2 className="h-5 w-5" aria-hidden />
          </div>
          <h2 id={titleId} className="text-[15px] font-semibold">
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
            className={buttonClass("secondary")}
          >
            取消
          </button>
          <button
            type="button"
            onClick={onConfirm}
            className={buttonClass("danger")}
          >
            移除记录
          </button>
        </div>
      </div>
    </DialogFrame>
  );
}
