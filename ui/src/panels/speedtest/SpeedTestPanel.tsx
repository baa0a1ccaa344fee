import { useEffect, useState } from "react";
import { Activity, ChevronRight, Gauge, Square, Zap } from "lucide-react";
import { api, errorText, subscribe } from "../../api";
import type { DeviceInfo, SpeedTestProgress, SpeedTestSample } from "../../api/types";
import { CardHeading } from "../../components/CardHeading";
import { PeerSelect } from "../../components/PeerSelect";
import { EmptyState } from "../../components/EmptyState";
import { buttonClass, cardClass, choiceClass, fieldClass, labelClass, toneClass } from "../../components/looks";
import { formatBytes } from "../../lib/format";
import { otherDevices, pickTarget } from "../../lib/peers";
import { formatRate, phaseStyles, toMegabytes, type SeriesPhase } from "./chartScale";
import { ThroughputChart } from "./ThroughputChart";

export interface SpeedTestPanelProps {
  selfDevice: DeviceInfo;
  devices: DeviceInfo[];
  onError: (message: string) => void;
}

export const durationOptions = [5, 10, 20, 30] as const;

/** The test on screen: the latest figures and every sample since it started. */
export type ShownTest = Omit<SpeedTestProgress, "peerId">;

/** An event carries only the samples measured since the previous one, so they are appended. */
export function applyProgress(shown: ShownTest | null, p: SpeedTestProgress): ShownTest {
  return { ...p, samples: [...(shown?.samples ?? []), ...(p.samples ?? [])] };
}

export function isRunning(shown: ShownTest | null): boolean {
  return shown !== null && (shown.phase === "download" || shown.phase === "upload");
}

export function endText(shown: ShownTest): string {
  switch (shown.phase) {
    case "done":
      return "测试完成";
    case "cancelled":
      return "已手动停止";
    case "failed":
      return `失败：${shown.error || "未知错误"}`;
    default:
      return "测试进行中…";
  }
}

export function SpeedTestPanel({ selfDevice, devices, onError }: SpeedTestPanelProps) {
  const [chosenPeerId, setChosenPeerId] = useState<string | null>(null);
  const [durationSec, setDurationSec] = useState<number>(10);
  const [progress, setProgress] = useState<ShownTest | null>(null);

  // Released on unmount; an event the shell delivers after that is dropped, so no sample is
  // counted twice when the tab comes back.
  useEffect(() => subscribe({ "speedtest-progress": (p) => setProgress((shown) => applyProgress(shown, p)) }), []);

  const candidates = otherDevices(devices, selfDevice.id);
  const target = pickTarget(candidates, chosenPeerId);
  const running = isRunning(progress);

  const start = () => {
    if (target === null) return;
    setProgress({
      peerName: target.name,
      phase: "download",
      elapsedMs: 0,
      totalMs: durationSec * 1000,
      samples: [],
      downloadAvgBps: 0,
      downloadPeakBps: 0,
      uploadAvgBps: 0,
      uploadPeakBps: 0,
      downloadBytes: 0,
      uploadBytes: 0,
    });
    api.startSpeedTest(target.id, durationSec).catch((e: unknown) => {
      setProgress(null);
      onError(errorText(e));
    });
  };

  const stop = () => {
    api.cancelSpeedTest().catch(() => {});
  };

  return (
    <div className="space-y-6">
      <section className={`${cardClass} p-5`}>
        <CardHeading
          icon={Gauge}
          title="局域网链路测速 (F9)"
          description="前一半时间测下行、后一半测上行，每 250ms 采样一次。 测速数据不落盘、不校验，纯粹压链路。"
        >
          <div className="flex min-w-0 items-center gap-2">
            <span className={`shrink-0 whitespace-nowrap ${labelClass}`}>对端:</span>
            {candidates.length === 0 ? (
              <span className={`rounded-full border px-3 py-1 text-xs font-medium whitespace-nowrap ${toneClass.rose}`}>
                暂无其他设备在线
              </span>
            ) : (
              <PeerSelect
                ariaLabel="选择测速对端"
                value={target?.id ?? ""}
                disabled={running}
                options={candidates.map((d) => ({ value: d.id, label: `${d.name} (${d.ip})` }))}
                onChange={setChosenPeerId}
                className={`${fieldClass} h-9 max-w-md min-w-0 cursor-pointer truncate px-3`}
              />
            )}
          </div>
        </CardHeading>

        <div className="mt-4 flex flex-wrap items-center justify-between gap-3">
          <div className="flex items-center gap-2">
            <span className={labelClass}>测试时长:</span>
            <div className="flex gap-1.5" role="group" aria-label="测试时长">
              {durationOptions.map((n) => (
                <button
                  key={n}
                  type="button"
                  disabled={running}
                  aria-pressed={durationSec === n}
                  onClick={() => setDurationSec(n)}
                  className={choiceClass(durationSec === n)}
                >
                  {n} 秒
                </button>
              ))}
            </div>
          </div>
          {running ? (
            <button
              type="button"
              onClick={stop}
              className={buttonClass("danger")}
            >
              <Square className="h-4 w-4" aria-hidden />
              停止测试
            </button>
          ) : (
            <button
              type="button"
              onClick={start}
              disabled={target === null}
              className={buttonClass("primary")}
            >
              <Zap className="h-4 w-4" aria-hidden />
              开始测速
            </button>
          )}
        </div>

        {running && progress ? <RunningLine progress={progress} /> : null}
      </section>

      {progress ? (
        <>
          <div className="grid grid-cols-2 gap-4 lg:grid-cols-4">
            <StatCard label="下行平均" phase="download" bps={progress.downloadAvgBps} peak={false} />
            <StatCard label="下行峰值" phase="download" bps={progress.downloadPeakBps} peak />
            <StatCard label="上行平均" phase="upload" bps={progress.uploadAvgBps} peak={false} />
            <StatCard label="上行峰值" phase="upload" bps={progress.uploadPeakBps} peak />
          </div>

          <section className={`${cardClass} p-5`}>
            <div className="mb-3 flex items-center justify-between gap-3">
              <h3 className="flex items-center gap-2 text-sm font-semibold text-stone-800 dark:text-stone-100">
                <Activity className="h-4 w-4 text-emerald-600 dark:text-emerald-400" aria-hidden />
                吞吐曲线
              </h3>
              <div className="flex items-center gap-4 text-xs text-stone-500 dark:text-stone-400">
                {(["download", "upload"] as const).map((phase) => (
                  <span key={phase} className="flex items-center gap-1.5">
                    <span className="h-2 w-2 rounded-full" style={{ backgroundColor: phaseStyles[phase].color }} />
                    {phaseStyles[phase].label}
                  </span>
                ))}
              </div>
            </div>
            <ThroughputChart samples={progress.samples} totalMs={progress.totalMs} />
            <div className="mt-3 flex flex-wrap items-center justify-between gap-2 border-t border-stone-100 pt-3 text-xs text-stone-500 dark:border-stone-800 dark:text-stone-400">
              <span className="tabular-nums">
                累计传输 下行 {formatBytes(progress.downloadBytes)} · 上行 {formatBytes(progress.uploadBytes)}
              </span>
              <span
                className={`font-medium ${
                  progress.phase === "failed"
                    ? "selectable text-rose-600 dark:text-rose-400"
                    : progress.phase === "done"
                      ? "text-emerald-600 dark:text-emerald-400"
                      : "text-stone-600 dark:text-stone-300"
                }`}
              >
                {endText(progress)}
              </span>
            </div>
          </section>

          <SampleTable samples={progress.samples} />
        </>
      ) : (
        <section className={`${cardClass} px-10 py-16`}>
          <EmptyState
            icon={Gauge}
            title="还没有测速记录"
            text="选择一台在线设备后点【开始测速】。这个数字反映的是两台设备之间实际可用的 链路吞吐，通常低于路由器标称速率。"
          />
        </section>
      )}
    </div>
  );
}

function RunningLine({ progress }: { progress: ShownTest }) {
  const fraction = progress.totalMs > 0 ? Math.min(progress.elapsedMs / progress.totalMs, 1) : 0;
  return (
    <div className="mt-4">
      <div className="mb-1.5 flex items-center justify-between gap-3 text-xs">
        <span className="min-w-0 truncate font-medium text-stone-700 dark:text-stone-200">
          {progress.phase === "upload" ? "正在测上行…" : "正在测下行…"} · {progress.peerName}
        </span>
        <span className="shrink-0 font-mono text-stone-500 tabular-nums dark:text-stone-400">
          {(progress.elapsedMs / 1000).toFixed(1)}s / {progress.totalMs / 1000}s
        </span>
      </div>
      <div
        className="h-1.5 overflow-hidden rounded-full bg-stone-100 dark:bg-stone-800"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(fraction * 100)}
      >
        <div
          className="h-full rounded-full transition-[width] duration-200"
          style={{
            width: `${fraction * 100}%`,
            backgroundColor: phaseStyles[progress.phase === "upload" ? "upload" : "download"].color,
          }}
        />
      </div>
    </div>
  );
}

export function StatCard({ label, phase, bps, peak }: { label: string; phase: SeriesPhase; bps: number; peak: boolean }) {
  const { icon: Icon, color } = phaseStyles[phase];
  return (
    <div className={`${cardClass} px-4 py-3.5`} role="group" aria-label={label}>
      <div className="flex items-center gap-1.5 text-xs font-medium text-stone-500 dark:text-stone-400">
        <Icon className="h-3.5 w-3.5" style={peak ? undefined : { color }} aria-hidden />
        {label}
      </div>
      <div className="mt-1.5 flex items-baseline gap-1">
        <span className="text-2xl font-semibold text-stone-800 tabular-nums dark:text-stone-100">
          {formatRate(toMegabytes(bps))}
        </span>
        <span className="text-xs text-stone-400 dark:text-stone-500">MB/s</span>
      </div>
    </div>
  );
}

function SampleTable({ samples }: { samples: SpeedTestSample[] }) {
  return (
    <details className={`${cardClass} group overflow-hidden`}>
      <summary className="flex cursor-pointer list-none items-center gap-2 px-5 py-3.5 text-sm font-medium text-stone-700 select-none hover:bg-stone-50 dark:text-stone-200 dark:hover:bg-stone-800/50 [&::-webkit-details-marker]:hidden">
        <ChevronRight className="h-4 w-4 text-stone-400 transition-transform group-open:rotate-90" aria-hidden />
        查看采样数据表 ({samples.length} 个采样点)
      </summary>
      <div className="max-h-64 overflow-y-auto border-t border-stone-100 dark:border-stone-800">
        <table className="w-full text-xs">
          <thead className="sticky top-0 bg-stone-50 text-stone-500 dark:bg-stone-800 dark:text-stone-400">
            <tr>
              <th className="px-5 py-2 text-left font-medium">时刻 (s)</th>
              <th className="px-5 py-2 text-left font-medium">方向</th>
              <th className="px-5 py-2 text-right font-medium">吞吐 (MB/s)</th>
            </tr>
          </thead>
          <tbody className="divide-y divide-stone-100 font-mono text-stone-700 tabular-nums dark:divide-stone-800 dark:text-stone-300">
            {samples.map((s, i) => (
              <tr key={i}>
                <td className="px-5 py-1.5">{(s.elapsedMs / 1000).toFixed(2)}</td>
                <td className="px-5 py-1.5 font-sans">{s.phase === "upload" ? "上行" : "下行"}</td>
                <td className="px-5 py-1.5 text-right">{toMegabytes(s.bytesPerSec).toFixed(2)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </details>
  );
}
