import { memo, useCallback, useEffect, useRef, useState } from "react";
import {
  Check,
  Copy,
  FileText,
  FolderDown,
  FolderOpen,
  RefreshCw,
  ShieldCheck,
  Trash2,
  TriangleAlert,
} from "lucide-react";
import { api, errorText } from "../../api";
import { getBridge } from "../../api/bridge";
import type { AppConfig, ConflictPolicy, ReceivedFile } from "../../api/types";
import { CardHeading } from "../../components/CardHeading";
import { buttonClass, cardClass, choiceClass, labelClass, titleClass, toneClass } from "../../components/looks";
import { formatBytes, formatDateTime } from "../../lib/format";
import { SpacerRow, useWindowRows } from "../../components/virtualRows";
import { RemoveRecordDialog } from "./RemoveRecordDialog";

export interface ReceivePanelProps {
  config: AppConfig;
  /** Newest first. */
  receivedFiles: ReceivedFile[];
  onUpdateConfig: (patch: Partial<AppConfig>) => void;
  onRefreshList: () => void;
  onDeleteRecord: (fileId: string) => void;
  onError: (message: string) => void;
}

export const conflictPolicyOptions: ReadonlyArray<{ value: ConflictPolicy; label: string; tooltip: string }> = [
  { value: "rename", label: "自动重命名", tooltip: "report.txt → report (1).txt" },
  { value: "overwrite", label: "静默覆盖", tooltip: "直接替换已有同名文件" },
  { value: "ask", label: "保留两份", tooltip: "同重命名，但会额外提示" },
];

/** How long a copy button reads "已复制". */
export const COPIED_MS = 1800;
export const CLIPBOARD_FAILED = "剪贴板不可用，无法复制路径";

/** Height of a history row before it is measured. */
const ROW_HEIGHT = 49;
/** Columns of the history table. */
const COLUMNS = 6;

interface FileRowProps {
  file: ReceivedFile;
  copied: boolean;
  index: number;
  measure: (element: Element | null) => void;
  onCopy: (file: ReceivedFile) => Promise<void>;
  onReveal: (file: ReceivedFile) => void;
  onRemove: (file: ReceivedFile) => void;
}

/** One history entry; drawn again only when its entry or its copied mark changes. */
const FileRow = memo(function FileRow({ file, copied, index, measure, onCopy, onReveal, onRemove }: FileRowProps) {
  const sender = file.fromDeviceName || file.fromDeviceId;
  return (
    <tr ref={measure} data-index={index} className="hover:bg-stone-50/70 dark:hover:bg-stone-800/40">
      <td className="px-4 py-2.5">
        <div className="flex items-center gap-2">
          <FileText
            data-testid="file-icon"
            className={`h-4 w-4 shrink-0 ${
              file.exists ? "text-emerald-600 dark:text-emerald-400" : "text-stone-400 dark:text-stone-500"
            }`}
            aria-hidden
          />
          <span
            className={`max-w-[200px] truncate font-medium ${
              file.exists ? "text-stone-800 dark:text-stone-100" : "text-stone-400 dark:text-stone-500"
            }`}
            title={file.fileName}
          >
            {file.fileName}
          </span>
          {file.exists ? null : (
            <span className={`shrink-0 rounded border px-1.5 py-px text-[10px] font-medium ${toneClass.stone}`}>
              已移除
            </span>
          )}
        </div>
      </td>
      <td className="px-3 py-2.5 text-xs whitespace-nowrap text-stone-600 tabular-nums dark:text-stone-300">
        {formatBytes(file.fileSize)}
      </td>
      <td className="px-3 py-2.5">
        <span
          className="inline-block max-w-[140px] truncate rounded-full border border-stone-200 bg-stone-50 px-2 py-0.5 align-middle text-xs text-stone-600 dark:border-stone-700 dark:bg-stone-800 dark:text-stone-300"
          title={file.fromDeviceId}
        >
          {sender}
        </span>
      </td>
      <td className="px-3 py-2.5 text-xs whitespace-nowrap text-stone-500 tabular-nums dark:text-stone-400">
        {formatDateTime(file.createdAt)}
      </td>
      {/* The path column takes what the others leave, up to 240 px. */}
      <td className="w-full max-w-0 px-3 py-2.5">
        <span
          className="selectable block max-w-[240px] truncate font-mono text-xs text-stone-500 dark:text-stone-400"
          title={file.savedPath}
        >
          {file.savedPath}
        </span>
      </td>
      <td className="px-4 py-2.5">
        <div className="flex items-center justify-end gap-1.5">
          <button
            type="button"
            title="复制存储路径"
            onClick={() => void onCopy(file)}
            className={buttonClass(copied ? "done" : "secondary", "sm")}
          >
            {copied ? (
              <Check className="h-3.5 w-3.5" aria-hidden />
            ) : (
              <Copy className="h-3.5 w-3.5" aria-hidden />
            )}
            {copied ? "已复制" : "复制路径"}
          </button>
          <button
            type="button"
            title="在文件夹中显示"
            aria-label="在文件夹中显示"
            disabled={!file.exists}
            onClick={() => onReveal(file)}
            className={buttonClass("secondary", "sm")}
          >
            <FolderOpen className="h-3.5 w-3.5" aria-hidden />
            <span className="hidden xl:inline">在文件夹中显示</span>
          </button>
          <button
            type="button"
            title="从列表中移除记录（文件保留在磁盘上）"
            aria-label="移除记录"
            onClick={() => onRemove(file)}
            className={buttonClass("removal", "sm")}
          >
            <Trash2 className="h-3.5 w-3.5" aria-hidden />
            <span className="hidden xl:inline">移除记录</span>
          </button>
        </div>
      </td>
    </tr>
  );
});

export function ReceivePanel(props: ReceivePanelProps) {
  const { config, receivedFiles, onUpdateConfig, onError } = props;
  const [copiedFileId, setCopiedFileId] = useState<string | null>(null);
  const [pendingRemoval, setPendingRemoval] = useState<ReceivedFile | null>(null);
  // One mark at a time: a later copy restarts the timer, so its mark lasts the full time.
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
    },
    [],
  );

  const totalSize = receivedFiles.reduce((sum, f) => sum + f.fileSize, 0);
  const missing = receivedFiles.filter((f) => !f.exists).length;

  const browse = async () => {
    let chosen: string | string[] | null;
    try {
      chosen = await getBridge().openDialog({ multiple: false, directory: true, title: "选择接收文件保存目录" });
    } catch (e) {
      onError(errorText(e));
      return;
    }
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (path) onUpdateConfig({ savePath: path });
  };

  // Stable, so that rows whose entry did not change are not drawn again.
  const copyPath = useCallback(
    async (file: ReceivedFile) => {
      try {
        await getBridge().clipboard.writeText(file.savedPath);
      } catch {
        onError(CLIPBOARD_FAILED);
        return;
      }
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
      setCopiedFileId(file.fileId);
      copiedTimer.current = setTimeout(() => {
        copiedTimer.current = null;
        setCopiedFileId(null);
      }, COPIED_MS);
    },
    [onError],
  );

  const reveal = useCallback(
    (file: ReceivedFile) => {
      api.revealInFolder(file.savedPath).catch((e: unknown) => onError(errorText(e)));
    },
    [onError],
  );

  // Only the rows in view are drawn: a full history is 500 rows.
  const view = useWindowRows<HTMLTableSectionElement>({
    count: receivedFiles.length,
    estimate: ROW_HEIGHT,
    keyOf: (i) => receivedFiles[i].fileId,
  });

  return (
    <div className="space-y-6">
      <section className={`${cardClass} p-5`}>
        <CardHeading
          icon={FolderDown}
          title="本地接收管理与存储目录 (F4/F6)"
          description="通过 SHA-256 校验的文件才会归档到下方目录，未通过的一律丢弃并保留断点"
        >
          <button type="button" onClick={props.onRefreshList} className={buttonClass("secondary")}>
            <RefreshCw className="h-4 w-4" aria-hidden />
            刷新文件列表
          </button>
        </CardHeading>

        <div className="mt-4 grid gap-4 md:grid-cols-2">
          <div className="min-w-0 rounded-xl border border-stone-200 bg-stone-50/70 p-4 dark:border-stone-800 dark:bg-stone-950/40">
            <div className="flex items-center justify-between gap-2">
              <span className="flex items-center gap-1.5 text-sm font-medium text-stone-700 dark:text-stone-200">
                <FolderOpen className="h-4 w-4 text-emerald-600 dark:text-emerald-400" aria-hidden />
                接收文件保存目录:
              </span>
              <button
                type="button"
                onClick={() => void browse()}
                className="text-xs font-medium text-emerald-700 hover:text-emerald-800 hover:underline dark:text-emerald-400 dark:hover:text-emerald-300"
              >
                浏览…
              </button>
            </div>
            <p
              data-testid="save-path"
              className="selectable mt-2 rounded-lg border border-stone-200 bg-white px-3 py-2 font-mono text-xs break-all text-stone-700 dark:border-stone-700 dark:bg-stone-900 dark:text-stone-200"
            >
              {config.savePath}
            </p>
            <div className="mt-3 flex flex-wrap items-center gap-2">
              <span className={labelClass}>同名冲突策略:</span>
              {conflictPolicyOptions.map((option) => {
                const active = option.value === config.conflictPolicy;
                return (
                  <button
                    key={option.value}
                    type="button"
                    title={option.tooltip}
                    aria-pressed={active}
                    onClick={() => onUpdateConfig({ conflictPolicy: option.value })}
                    className={choiceClass(active)}
                  >
                    {option.label}
                  </button>
                );
              })}
            </div>
          </div>

          <div className="min-w-0 rounded-xl border border-stone-200 bg-stone-50/70 p-4 dark:border-stone-800 dark:bg-stone-950/40">
            <span className="flex items-center gap-1.5 text-sm font-medium text-stone-700 dark:text-stone-200">
              <ShieldCheck className="h-4 w-4 text-emerald-600 dark:text-emerald-400" aria-hidden />
              传输安全与免确认接收规则:
            </span>
            <p className="mt-2 text-xs leading-5 text-stone-500 dark:text-stone-400">
              只有完成 6 位核对码双向配对的设备才可能免确认。
              <strong className="font-semibold text-stone-800 dark:text-stone-100">
                未配对设备发来的文件一律挂起等待人工点确认
              </strong>
              ，不会自动落盘。
            </p>
            <label className="mt-3 flex cursor-pointer items-center gap-2 text-sm text-stone-700 dark:text-stone-200">
              <input
                type="checkbox"
                checked={config.autoAcceptTrusted}
                onChange={(e) => onUpdateConfig({ autoAcceptTrusted: e.target.checked })}
                className="h-4 w-4 cursor-pointer accent-emerald-600"
              />
              自动接收已配对互信设备发送的文件 (推荐开启)
            </label>
          </div>
        </div>
      </section>

      <section>
        <div className="mb-3 flex flex-wrap items-center justify-between gap-2">
          <h3 className={titleClass}>
            已接收并保存的文件历史 ({receivedFiles.length})
          </h3>
          <div className="flex items-center gap-4 text-xs text-stone-500 dark:text-stone-400">
            {missing > 0 ? (
              <span className="flex items-center gap-1 font-medium text-amber-700 dark:text-amber-400">
                <TriangleAlert className="h-3.5 w-3.5" aria-hidden />
                {missing} 个文件已不在磁盘上
              </span>
            ) : null}
            <span className="tabular-nums">累计接收: {formatBytes(totalSize)}</span>
          </div>
        </div>

        {receivedFiles.length === 0 ? (
          <div className={`${cardClass} px-6 py-10 text-center text-sm text-stone-400 dark:text-stone-500`}>
            暂无接收文件。从对端电脑或手机发起发送后，校验通过的文件会出现在这里。
          </div>
        ) : (
          <div data-testid="history-table" className={`${cardClass} overflow-x-auto`}>
            <table className="w-full text-left text-sm">
              <thead className="border-b border-stone-200 bg-stone-50 text-xs text-stone-500 dark:border-stone-800 dark:bg-stone-950/40 dark:text-stone-400">
                <tr>
                  <th className="px-4 py-2.5 font-medium">文件名</th>
                  <th className="px-3 py-2.5 font-medium">大小</th>
                  <th className="px-3 py-2.5 font-medium">来源对端</th>
                  <th className="px-3 py-2.5 font-medium">接收时间</th>
                  <th className="px-3 py-2.5 font-medium">保存路径</th>
                  <th className="px-4 py-2.5 text-right font-medium">操作</th>
                </tr>
              </thead>
              <tbody ref={view.listRef} className="divide-y divide-stone-100 dark:divide-stone-800">
                <SpacerRow height={view.before} columns={COLUMNS} />
                {view.items.map((item) => {
                  const file = receivedFiles[item.index];
                  return (
                    <FileRow
                      key={file.fileId}
                      file={file}
                      copied={copiedFileId === file.fileId}
                      index={item.index}
                      measure={view.measure}
                      onCopy={copyPath}
                      onReveal={reveal}
                      onRemove={setPendingRemoval}
                    />
                  );
                })}
                <SpacerRow height={view.after} columns={COLUMNS} />
              </tbody>
            </table>
          </div>
        )}
      </section>

      {pendingRemoval !== null ? (
        <RemoveRecordDialog
          file={pendingRemoval}
          onCancel={() => setPendingRemoval(null)}
          onConfirm={() => {
            const { fileId } = pendingRemoval;
            setPendingRemoval(null);
            props.onDeleteRecord(fileId);
          }}
        />
      ) : null}
    </div>
  );
}
