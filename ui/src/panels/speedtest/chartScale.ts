import { Download, Upload, type LucideIcon } from "lucide-react";
import type { SpeedTestPhase } from "../../api/types";

/** MB/s as the panel shows every rate. A rate the back end could not measure arrives as null. */
export function toMegabytes(bytesPerSec: number | null | undefined): number {
  if (typeof bytesPerSec !== "number" || !Number.isFinite(bytesPerSec)) return 0;
  return bytesPerSec / (1024 * 1024);
}

/** Whole numbers from 100 up, one decimal below. */
export function formatRate(mb: number): string {
  return mb >= 100 ? mb.toFixed(0) : mb.toFixed(1);
}

/** A round step (1, 2, 5 or 10 times a power of ten) not below r. */
export function niceStep(r: number): number {
  if (!(r > 0)) return 1;
  const e = Math.floor(Math.log10(r));
  const base = 10 ** e;
  const d = r / base;
  if (d <= 1) return base;
  if (d <= 2) return 2 * base;
  if (d <= 5) return 5 * base;
  return 10 * base;
}

export interface ChartScale {
  maxY: number;
  ticks: number[];
}

/** Four equal steps from 0 up to a round top at or above the fastest sample (at least 1 MB/s). */
export function chartScale(peakMb: number): ChartScale {
  const peak = Math.max(peakMb, 1);
  const step = niceStep(peak / 4);
  const maxY = Math.max(4 * step, Math.ceil(peak / step) * step);
  return { maxY, ticks: [0, maxY / 4, maxY / 2, (3 * maxY) / 4, maxY] };
}

export type SeriesPhase = "download" | "upload";

export const phaseStyles: Record<SeriesPhase, { color: string; label: string; icon: LucideIcon }> = {
  download: { color: "#059669", label: "下行", icon: Download },
  upload: { color: "#8B5CF6", label: "上行", icon: Upload },
};

/** The series a sample belongs to: anything but an upload sample counts as download. */
export function seriesOf(phase: SpeedTestPhase): SeriesPhase {
  return phase === "upload" ? "upload" : "download";
}
