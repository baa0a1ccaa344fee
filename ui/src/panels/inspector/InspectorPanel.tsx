import { memo, useMemo, useState } from "react";
import { Activity, Funnel, Search, Trash2 } from "lucide-react";
import type { ProtocolLogEntry } from "../../api/types";
import { CardHeading } from "../../components/CardHeading";
import { buttonClass, cardClass, choiceClass, fieldClass, labelClass } from "../../components/looks";
import { SpacerRow, useBoxRows } from "../../components/virtualRows";
import { LogDetailDialog } from "./LogDetailDialog";
import {
  directionBadge,
  formatLogTime,
  INSPECTOR_ROW_LIMIT,
  matchingEntries,
  PROTOCOL_FILTERS,
  protocolTone,
  statusTone,
  type ProtocolFilter,
} from "./rules";

export interface InspectorPanelProps {
  /** Newest first, at most 500. */
  logs: ProtocolLogEntry[];
  onClearLogs: () => void;
}

const COLUMNS = [
  { label: "时间戳", className: "w-[80px]" },
  { label: "协议栈", className: "w-[76px]" },
  { label: "方向", className: "w-[68px]" },
  { label: "来源端点", className: "w-[156px] !px-2" },
  { label: "目标端点", className: "w-[156px] !px-2" },
  { label: "动作 (Action/Opcode)", className: "w-[170px]" },
  { label: "报文摘要", className: "" },
  { label: "状态", className: "w-[84px] text-center" },
  { label: "详情", className: "w-[64px] text-right" },
];

const badge = "inline-block rounded-md border px-1.5 py-px text-[10px] font-bold leading-4 tracking-wide";

/** A cell cut to `width`, with its whole text on hover. */
function ClippedCell({ text, className, width }: { text: string; className: string; width: string }) {
  return (
    <td className={className}>
      <div className={`${width} truncate`} title={text}>
        {text}
      </div>
    </td>
  );
}

/** Height of a drawn row, before it is measured. */
const ROW_HEIGHT = 37;

/** One entry; a new entry draws only its own row. */
const LogRow = memo(function LogRow({
  entry,
  index,
  measure,
  onOpen,
}: {
  entry: ProtocolLogEntry;
  index: number;
  measure: (element: Element | null) => void;
  onOpen: (entry: ProtocolLogEntry) => void;
}) {
  const dir = directionBadge(entry.direction);
  return (
    <tr
      ref={measure}
      data-index={index}
      onClick={() => onOpen(entry)}
      className="cursor-pointer text-stone-700 transition-colors hover:bg-emerald-50/60 dark:text-stone-300 dark:hover:bg-emerald-500/5"
    >
      <td className="px-3 py-2 text-stone-500 tabular-nums dark:text-stone-400">
        {formatLogTime(entry.timestamp)}
      </td>
      <td className="px-3 py-2">
        <span className={`${badge} ${protocolTone(entry.protocol)}`}>{entry.protocol}</span>
      </td>
      <td className={`px-3 py-2 text-[11px] font-bold whitespace-nowrap ${dir.tone}`}>{dir.label}</td>
      <ClippedCell text={entry.fromEndpoint} className="px-2 py-2 text-[11px]" width="max-w-[140px]" />
      <ClippedCell text={entry.toEndpoint} className="px-2 py-2 text-[11px]" width="max-w-[140px]" />
      <td className="truncate px-3 py-2 font-bold text-stone-900 dark:text-stone-100" title={entry.action}>
        {entry.action}
      </td>
      <ClippedCell text={entry.summary} className="px-3 py-2 font-sans" width="max-w-[280px]" />
      <td className="px-3 py-2 text-center">
        <span className={`${badge} ${statusTone(entry.status)}`}>{entry.status}</span>
      </td>
      <td className="px-3 py-2 text-right">
        <button
          type="button"
          onClick={(e) => {
            e.stopPropagation();
            onOpen(entry);
          }}
          className="font-sans text-xs font-medium whitespace-nowrap text-emerald-600 hover:text-emerald-700 hover:underline dark:text-emerald-400 dark:hover:text-emerald-300"
        >
          查看 ➔
        </button>
      </td>
    </tr>
  );
});

/** Drawn again only when the log or its own controls change, not for every transfer report. */
export const InspectorPanel = memo(function InspectorPanel({ logs, onClearLogs }: InspectorPanelProps) {
  const [protocolFilter, setProtocolFilter] = useState<ProtocolFilter>("ALL");
  const [searchText, setSearchText] = useState("");
  const [openEntry, setOpenEntry] = useState<ProtocolLogEntry | null>(null);

  const matching = useMemo(() => matchingEntries(logs, protocolFilter, searchText), [logs, protocolFilter, searchText]);
  const rows = matching.slice(0, INSPECTOR_ROW_LIMIT);
  // Of those rows only the ones in the table's view are drawn: typing in the search field
  // redraws a view, not 200 rows.
  const view = useBoxRows<HTMLDivElement>({ count: rows.length, estimate: ROW_HEIGHT, keyOf: (i) => rows[i].id });

  return (
    <div className="space-y-6">
      <section className={`${cardClass} p-5`}>
        <CardHeading
          icon={Activity}
          title="局域网通信协议栈深度监控 (F8)"
          description="实时捕获 UDP 53317 广播/组播心跳、HTTP 分片请求与 WebSocket 业务帧 （环形缓冲保留最近 500 条）"
        >
          <span className="font-mono text-xs text-stone-500 tabular-nums dark:text-stone-400" data-testid="log-count">
            {matching.length} / {logs.length} 条
          </span>
          <button type="button" onClick={onClearLogs} className={buttonClass("removal")}>
            <Trash2 className="h-4 w-4" aria-hidden />
            清空协议日志
          </button>
        </CardHeading>

        <div className="mt-4 flex flex-wrap items-center justify-between gap-3 border-t border-stone-100 pt-4 dark:border-stone-800">
          <div className="flex flex-wrap items-center gap-2" role="group" aria-label="协议分层">
            <span className={`flex items-center gap-1.5 ${labelClass}`}>
              <Funnel className="h-4 w-4 text-stone-400" aria-hidden />
              协议分层:
            </span>
            {PROTOCOL_FILTERS.map((p) => {
              const chosen = p === protocolFilter;
              return (
                <button
                  key={p}
                  type="button"
                  aria-pressed={chosen}
                  onClick={() => setProtocolFilter(p)}
                  className={`${choiceClass(chosen)} font-mono`}
                >
                  {p}
                </button>
              );
            })}
          </div>
          <label className="relative w-full max-w-xs">
            <Search
              className="pointer-events-none absolute top-1/2 left-3 h-4 w-4 -translate-y-1/2 text-stone-400"
              aria-hidden
            />
            <input
              type="search"
              value={searchText}
              onChange={(e) => setSearchText(e.target.value)}
              placeholder="搜索动作、地址或摘要..."
              aria-label="搜索动作、地址或摘要"
              spellCheck={false}
              className={`${fieldClass} h-9 w-full pr-3 pl-9`}
            />
          </label>
        </div>
      </section>

      <section className={`${cardClass} overflow-hidden`}>
        <div ref={view.boxRef} className="max-h-[calc(100vh-330px)] min-h-[280px] overflow-auto">
          <table className="w-full min-w-[980px] table-fixed border-collapse font-mono text-xs">
            <thead className="sticky top-0 z-10 bg-stone-50 text-left text-[11px] font-semibold text-stone-500 shadow-[0_1px_0_var(--color-stone-200)] dark:bg-stone-950 dark:text-stone-400 dark:shadow-[0_1px_0_var(--color-stone-800)]">
              <tr>
                {COLUMNS.map((c) => (
                  <th key={c.label} scope="col" className={`px-3 py-2.5 font-sans font-semibold ${c.className}`}>
                    {c.label}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody className="divide-y divide-stone-100 dark:divide-stone-800">
              {rows.length === 0 ? (
                <tr>
                  <td colSpan={COLUMNS.length} className="px-3 py-16 text-center font-sans text-sm text-stone-400 dark:text-stone-500">
                    暂无符合条件的协议通信报文
                  </td>
                </tr>
              ) : (
                <>
                  <SpacerRow height={view.before} columns={COLUMNS.length} />
                  {view.items.map((item) => (
                    <LogRow
                      key={item.key as string}
                      entry={rows[item.index]}
                      index={item.index}
                      measure={view.measure}
                      onOpen={setOpenEntry}
                    />
                  ))}
                  <SpacerRow height={view.after} columns={COLUMNS.length} />
                </>
              )}
            </tbody>
          </table>
        </div>
      </section>

      {openEntry !== null && <LogDetailDialog entry={openEntry} onClose={() => setOpenEntry(null)} />}
    </div>
  );
});
