import { useCallback, useEffect, useRef, useState } from "react";
import { FolderUp, Layers, RotateCw, Trash2, Upload, Zap } from "lucide-react";
import { api, errorText } from "../../api";
import { getBridge, type DragDropEvent } from "../../api/bridge";
import type { DeviceInfo, TransferTask } from "../../api/types";
import { CardHeading } from "../../components/CardHeading";
import { PeerSelect } from "../../components/PeerSelect";
import { buttonClass, cardClass, choiceClass, fieldClass, labelClass, titleClass, toneClass } from "../../components/looks";
import { otherDevices, pickTarget } from "../../lib/peers";
import { useWindowRows } from "../../components/virtualRows";
import { TaskCard } from "./TaskCard";
import { chunkSizeOptions, isFinished, type TaskAction } from "./taskRules";

export interface TransferPanelProps {
  selfDevice: DeviceInfo;
  devices: DeviceInfo[];
  /** In display order. */
  tasks: TransferTask[];
  preferredTargetId: string | null;
  chunkSizeBytes: number;
  onChangeChunkSize: (size: number) => void;
  onSimulateDisconnect: () => void;
  onDeleteTask: (fileId: string) => void;
  onClearFinished: () => void;
  onError: (message: string) => void;
}

export const NO_TARGET = "当前没有可发送的目标设备";
export const NOTHING_TO_SEND = "所选内容里没有可发送的文件";

/** Height of a task card before it is measured, and the room between cards (space-y-3). */
const TASK_CARD_HEIGHT = 120;
const TASK_GAP = 12;

const taskCommands: Record<Exclude<TaskAction, "delete">, (fileId: string) => Promise<unknown>> = {
  accept: api.acceptIncoming,
  reject: api.rejectIncoming,
  pause: api.pauseTransfer,
  resume: api.resumeTransfer,
  cancel: api.cancelTransfer,
};

export function TransferPanel(props: TransferPanelProps) {
  const { selfDevice, devices, tasks, preferredTargetId, chunkSizeBytes, onError } = props;
  const [dragging, setDragging] = useState(false);
  const [chosenTarget, setChosenTarget] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // Drops are taken while a send is under way, so busy lasts until the last one ends.
  const runningSends = useRef(0);

  const candidates = otherDevices(devices, selfDevice.id);
  // The peer chosen on a discovery card counts until the user picks another one here.
  const target = pickTarget(candidates, chosenTarget, preferredTargetId)?.id ?? null;
  const running = tasks.filter((t) => t.status === "transferring").length;
  const finished = tasks.filter(isFinished).length;

  // The drop listener is registered once: it reads the target shown at the moment of the drop.
  // The task cards' action handler reads the callbacks here too, so it stays the same function
  // and unchanged cards are not drawn again.
  const latest = useRef({ target, chunkSizeBytes, onError, onDeleteTask: props.onDeleteTask });
  latest.current = { target, chunkSizeBytes, onError, onDeleteTask: props.onDeleteTask };

  const sendSelection = useCallback(async (paths: string[]) => {
    const { target: targetId, chunkSizeBytes: chunkSize, onError: report } = latest.current;
    if (targetId === null) {
      report(NO_TARGET);
      return;
    }
    if (paths.length === 0) return;
    runningSends.current += 1;
    setBusy(true);
    try {
      const files = await api.expandPaths(paths);
      if (files.length === 0) {
        report(NOTHING_TO_SEND);
        return;
      }
      await api.sendFiles(files, targetId, chunkSize);
    } catch (e) {
      report(errorText(e));
    } finally {
      runningSends.current -= 1;
      setBusy(runningSends.current > 0);
    }
  }, []);

  useEffect(() => {
    let disposed = false;
    let unlisten: (() => void) | null = null;
    const onDragDrop = (e: DragDropEvent) => {
      // Until its release arrives, a disposed registration may still be called.
      if (disposed) return;
      if (e.type === "over") setDragging(true);
      else if (e.type === "leave") setDragging(false);
      else if (e.type === "drop") {
        setDragging(false);
        void sendSelection(e.paths ?? []);
      }
    };
    let registration: Promise<() => void>;
    try {
      registration = getBridge().onDragDrop(onDragDrop);
    } catch {
      return; // outside the desktop window there is nothing to listen to
    }
    registration.then(
      (release) => {
        // A registration that completes after unmounting is released at once.
        if (disposed) release();
        else unlisten = release;
      },
      () => {},
    );
    return () => {
      disposed = true;
      unlisten?.();
    };
  }, [sendSelection]);

  const pick = async (directory: boolean) => {
    let chosen: string | string[] | null;
    try {
      chosen = await getBridge().openDialog({
        multiple: true,
        directory,
        title: directory ? "选择要发送的文件夹" : "选择要发送的文件",
      });
    } catch (e) {
      onError(errorText(e));
      return;
    }
    if (chosen === null) return;
    await sendSelection(typeof chosen === "string" ? [chosen] : chosen);
  };

  const runAction = useCallback((action: TaskAction, task: TransferTask) => {
    if (action === "delete") {
      latest.current.onDeleteTask(task.fileId);
      return;
    }
    taskCommands[action](task.fileId).catch((e: unknown) => latest.current.onError(errorText(e)));
  }, []);

  const pickDisabled = busy || target === null;

  // Only the cards in view are drawn: hundreds of offers can wait in the queue.
  const view = useWindowRows<HTMLUListElement>({
    count: tasks.length,
    estimate: TASK_CARD_HEIGHT,
    keyOf: (i) => tasks[i].fileId,
    gap: TASK_GAP,
  });

  return (
    <div className="space-y-6">
      <section className={`${cardClass} p-5`}>
        <CardHeading
          icon={Zap}
          title="P2P 局域网分片极速传输 (F3)"
          description="分片直接 PUT 到对端设备，不经任何中转服务；断点续传 + SHA-256 全量校验，内存占用恒定"
        >
          <div className="flex min-w-0 items-center gap-2">
            <span className={`shrink-0 whitespace-nowrap ${labelClass}`}>
              发送至目标端:
            </span>
            {target === null ? (
              <span className={`rounded-full border px-3 py-1 text-xs font-medium whitespace-nowrap ${toneClass.rose}`}>
                暂无其他设备在线
              </span>
            ) : (
              <PeerSelect
                ariaLabel="选择发送目标设备"
                value={target}
                options={candidates.map((d) => ({
                  value: d.id,
                  label: `${d.name} (${d.ip}) · ${d.isPaired ? "已配对" : "未配对"}`,
                }))}
                onChange={setChosenTarget}
                className={`${fieldClass} h-9 max-w-md min-w-0 cursor-pointer truncate px-3`}
              />
            )}
          </div>
        </CardHeading>

        <div className="mt-4 flex flex-wrap items-center justify-between gap-3 border-t border-stone-100 pt-4 dark:border-stone-800">
          <div className="flex flex-wrap items-center gap-2">
            <span className={`flex items-center gap-1.5 ${labelClass}`}>
              <Layers className="h-4 w-4 text-stone-400" aria-hidden />
              动态分片协商大小:
            </span>
            {chunkSizeOptions.map((option) => {
              const active = option.size === chunkSizeBytes;
              return (
                <button
                  key={option.size}
                  type="button"
                  aria-pressed={active}
                  onClick={() => props.onChangeChunkSize(option.size)}
                  className={choiceClass(active)}
                >
                  {option.label}
                </button>
              );
            })}
          </div>
          <button
            type="button"
            title="挂起所有活跃任务 2.5 秒后自动从断点续传"
            onClick={props.onSimulateDisconnect}
            className={buttonClass("warning", "sm")}
          >
            <RotateCw className="h-3.5 w-3.5" aria-hidden />
            模拟突发断网 (测试断点续传)
          </button>
        </div>

        <div
          data-testid="drop-zone"
          data-dragging={dragging}
          className={`mt-4 flex flex-col items-center rounded-2xl border-2 border-dashed px-6 py-8 text-center transition-colors ${
            dragging
              ? "border-emerald-500 bg-emerald-50/70 dark:border-emerald-400 dark:bg-emerald-500/10"
              : "border-stone-300 bg-stone-50/60 dark:border-stone-700 dark:bg-stone-950/30"
          }`}
        >
          <div
            className={`flex h-12 w-12 items-center justify-center rounded-2xl ${
              dragging
                ? "bg-emerald-600 text-white"
                : "bg-emerald-100 text-emerald-600 dark:bg-emerald-500/15 dark:text-emerald-400"
            }`}
          >
            <Upload className={`h-6 w-6 ${busy ? "animate-pulse" : ""}`} aria-hidden />
          </div>
          <h3 className="mt-3 text-sm font-semibold text-stone-800 dark:text-stone-100">
            {dragging ? "松手即可加入发送队列" : "拖拽单个文件、批量文件或整文件夹至窗口"}
          </h3>
          <p className="mt-1 text-xs text-stone-500 dark:text-stone-400">
            文件夹会自动递归展开；文件直接从磁盘流式读取，几十 GB 也不会占满内存
          </p>
          <div className="mt-4 flex flex-wrap justify-center gap-3">
            <button
              type="button"
              disabled={pickDisabled}
              onClick={() => void pick(false)}
              className={buttonClass("primary", "lg")}
            >
              <Upload className="h-4 w-4" aria-hidden />
              选择本地文件
            </button>
            <button
              type="button"
              disabled={pickDisabled}
              onClick={() => void pick(true)}
              className={buttonClass("secondary", "lg")}
            >
              <FolderUp className="h-4 w-4" aria-hidden />
              选择整文件夹
            </button>
          </div>
        </div>
      </section>

      <section>
        <div className="mb-3 flex flex-wrap items-center justify-between gap-2">
          <h3 className={titleClass}>传输任务监控队列 ({tasks.length})</h3>
          <div className="flex items-center gap-3 text-xs text-stone-500 dark:text-stone-400">
            <span className="flex items-center gap-1.5">
              <span className={`h-1.5 w-1.5 rounded-full ${running > 0 ? "bg-emerald-500" : "bg-stone-300 dark:bg-stone-600"}`} />
              {running} 个任务正在传输中
            </span>
            {finished > 0 ? (
              <button
                type="button"
                title="从列表中清除所有已结束的任务（不影响已保存的文件）"
                onClick={props.onClearFinished}
                className={buttonClass("removal", "sm")}
              >
                <Trash2 className="h-3.5 w-3.5" aria-hidden />
                清空已结束 ({finished})
              </button>
            ) : null}
          </div>
        </div>
        {tasks.length === 0 ? (
          <div className={`${cardClass} px-6 py-10 text-center text-sm text-stone-400 dark:text-stone-500`}>
            队列为空，拖入文件或从上方选择即可开始直传
          </div>
        ) : (
          <ul
            ref={view.listRef}
            className="space-y-3"
            style={{ paddingTop: view.before, paddingBottom: view.after }}
          >
            {view.items.map((item) => (
              <TaskCard
                key={tasks[item.index].fileId}
                task={tasks[item.index]}
                index={item.index}
                measure={view.measure}
                onAction={runAction}
              />
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
