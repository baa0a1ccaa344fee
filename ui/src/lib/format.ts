import type { DeviceType } from "../api/types";

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB", "PB"] as const;

function isPositiveNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value) && value > 0;
}

/** "1.5 KB": the unit is picked before rounding, so 1048575 reads "1024 KB". */
export function formatBytes(bytes: number | null | undefined, decimals = 1): string {
  if (!isPositiveNumber(bytes)) return "0 B";
  // log2 is exact at powers of two, where log(x)/log(1024) can fall just short of the integer;
  // values below one byte stay in bytes.
  const index = Math.min(Math.max(Math.floor(Math.log2(bytes) / 10), 0), BYTE_UNITS.length - 1);
  const digits = decimals < 0 ? 0 : decimals;
  const value = Number((bytes / 1024 ** index).toFixed(digits));
  return `${value} ${BYTE_UNITS[index]}`;
}

export function formatSpeed(bytesPerSec: number | null | undefined): string {
  if (!isPositiveNumber(bytesPerSec)) return "0 B/s";
  return `${formatBytes(bytesPerSec, 1)}/s`;
}

/** Remaining time; the seconds are raised after the minutes are split off, so 119.5 reads "1分60秒". */
export function formatEta(seconds: number | null | undefined): string {
  if (!isPositiveNumber(seconds)) return "--";
  if (seconds < 60) return `${Math.ceil(seconds)}秒`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}分${Math.ceil(seconds % 60)}秒`;
  return `${Math.floor(seconds / 3600)}小时${Math.floor((seconds % 3600) / 60)}分`;
}

export function progressPercent(done: number | null | undefined, total: number | null | undefined): number {
  if (!isPositiveNumber(total)) return 0;
  if (typeof done !== "number" || !Number.isFinite(done)) return 0;
  return Math.min(100, Math.max(0, Math.round((done / total) * 100)));
}

// A formatter refuses what is no date; the Date methods wrote "Invalid Date" for it.
function formatWith(format: Intl.DateTimeFormat, ms: number): string {
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? String(date) : format.format(date);
}

// One formatter each, made at first use: making one per call is what a long list pays for.
let clockFormat: Intl.DateTimeFormat | null = null;
let dateTimeFormat: Intl.DateTimeFormat | null = null;

/** Hours and minutes, as toLocaleTimeString writes them with those two fields. */
export function formatClock(ms: number): string {
  clockFormat ??= new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
  return formatWith(clockFormat, ms);
}

/** Month, day, hours and minutes, as toLocaleString writes them with those four fields. */
export function formatDateTime(ms: number): string {
  dateTimeFormat ??= new Intl.DateTimeFormat(undefined, {
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
  });
  return formatWith(dateTimeFormat, ms);
}

/** "SHA256:ab:cd…yz:09" for long fingerprints; short ones stay whole. */
export function shortFingerprint(fingerprint: string): string {
  const body = fingerprint.startsWith("SHA256:") ? fingerprint.slice("SHA256:".length) : fingerprint;
  const groups = body.split(":");
  if (groups.length <= 4) return fingerprint;
  const n = groups.length;
  return `SHA256:${groups[0]}:${groups[1]}…${groups[n - 2]}:${groups[n - 1]}`;
}

export function osName(type: DeviceType | string): string {
  switch (type) {
    case "android":
      return "Android";
    case "pc_windows":
      return "Windows";
    case "pc_mac":
      return "macOS";
    case "pc_linux":
      return "Linux";
    default:
      return "未知系统";
  }
}
