import { Code } from "lucide-react";
import type { ProtocolLogEntry } from "../../api/types";
import { Dialog } from "../../components/Dialog";
import { buttonClass } from "../../components/looks";
import { hasPayload, prettyDetails, statusTextTone } from "./rules";

export interface LogDetailDialogProps {
  entry: ProtocolLogEntry;
  /** Only the two close buttons close it: no backdrop click, no Escape. */
  onClose: () => void;
}

export function LogDetailDialog({ entry, onClose }: LogDetailDialogProps) {
  return (
    <Dialog
      width="xl"
      maxHeight="85"
      title={`报文元数据解析 · [${entry.protocol}] ${entry.action}`}
      icon={<Code className="h-5 w-5 shrink-0 text-emerald-600 dark:text-emerald-400" aria-hidden />}
      onClose={onClose}
      closeLabel="关闭详情"
      closeTitle="关闭"
      bodyClassName="space-y-4 text-sm"
      footer={
        <button
          type="button"
          onClick={onClose}
          className={buttonClass("dark")}
        >
          关闭
        </button>
      }
    >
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
    </Dialog>
  );
}
