import { useEffect, useId, useRef } from "react";
import { Code, X } from "lucide-react";
import type { ProtocolLogEntry } from "../../api/types";
import { hasPayload, prettyDetails, statusTextTone } from "./rules";

export interface LogDetailDialogProps {
  entry: ProtocolLogEntry;
  /** Only the two close buttons close it: no backdrop click, no Escape. */
  onClose: () => void;
}

export function LogDetailDialog({ entry, onClose }: LogDetailDialogProps) {
  const titleId = useId();
  const cardRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    cardRef.current?.focus();
  }, []);

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-stone-950/50 p-4 backdrop-blur-[2px]">
      <div
        ref={cardRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className="flex max-h-[85vh] w-full max-w-xl flex-col overflow-hidden rounded-2xl border border-stone-200 bg-white text-stone-800 shadow-2xl outline-none dark:border-stone-800 dark:bg-stone-900 dark:text-stone-100"
      >
        <div className="flex items-center justify-between gap-3 border-b border-stone-100 px-5 py-4 dark:border-stone-800">
          <h2 id={titleId} className="flex min-w-0 items-center gap-2 text-[15px] font-semibold">
            <Code className="h-5 w-5 shrink-0 text-emerald-600 dark:text-emerald-400" aria-hidden />
            <span className="min-w-0 break-all">
              报文元数据解析 · [{entry.protocol}] {entry.action}
            </span>
          </h2>
          <button
            type="button"
            onClick={onClose}
            aria-label="关闭详情"
            title="关闭"
            className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg text-stone-400 transition-colors hover:bg-stone-100 hover:text-stone-700 dark:hover:bg-stone-800 dark:hover:text-stone-200"
          >
            <X className="h-4 w-4" />
          </button>
        </div>

        <div className="min-h-0 flex-1 space-y-4 overflow-y-auto px-5 py-4 text-sm">
          <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-2 rounded-xl border border-stone-100 bg-stone-50 px-4 py-3 text-xs dark:border-stone-800 dark:bg-stone-950/50">
            <dt className="text-stone-500 dark:text-stone-400">来源端点:</dt>
            <dd className="selectable font-mono font-semibold break-all">{entry.fromEndpoint}</dd>
            <dt className="text-stone-500 dark:text-stone-400">目标端点:</dt>
            <dd className="selectable font-mono break-all">{entry.toEndpoint}</dd>
            <dt className="text-stone-500 dark:text-stone-400">捕获时间:</dt>
            <dd className="font-mono">{new Date(entry.timestamp).toLocaleString()}</dd>
            <dt className="text-stone-500 dark:text-stone-400">处理状态:</dt>
            <dd className={`font-mono font-semibold ${statusTextTone(entry.status)}`}>{entry.status}</dd>
          </dl>

          <div>
            <h3 className="mb-1.5 text-xs font-semibold text-stone-500 dark:text-stone-400">报文摘要:</h3>
            <p className="selectable rounded-lg border border-stone-200 bg-white px-3 py-2 leading-6 break-words whitespace-pre-wrap dark:border-stone-700 dark:bg-stone-950">
              {entry.summary}
            </p>
          </div>

          {hasPayload(entry.details) && (
            <div>
              <h3 className="mb-1.5 text-xs font-semibold text-stone-500 dark:text-stone-400">结构化 Payload 详情:</h3>
              <pre
                className="selectable max-h-60 overflow-auto rounded-lg bg-stone-950 px-3 py-2.5 font-mono text-xs leading-5 break-all whitespace-pre-wrap text-emerald-400"
                data-testid="log-payload"
              >
                {prettyDetails(entry.details)}
              </pre>
            </div>
          )}
        </div>

        <div className="flex justify-end border-t border-stone-100 px-5 py-3 dark:border-stone-800">
          <button
            type="button"
            onClick={onClose}
            className="rounded-lg bg-stone-900 px-5 py-2 text-sm font-medium text-white transition-colors hover:bg-stone-700 dark:bg-stone-100 dark:text-stone-900 dark:hover:bg-white"
          >
            关闭
          </button>
        </div>
      </div>
    </div>
  );
}
