// Pure rules of the protocol inspector: which entries match, how many rows are drawn,
// how a payload is shown, and the badge colours.
import type { ProtocolLogEntry } from "../../api/types";

/** The most rows the table draws, however many entries match. */
export const INSPECTOR_ROW_LIMIT = 200;

export const PROTOCOL_FILTERS = ["ALL", "UDP", "HTTP", "WSS", "FAULT"] as const;
export type ProtocolFilter = (typeof PROTOCOL_FILTERS)[number];

/** Filter by protocol word, then search summary, endpoints and action, case-insensitively and as typed. */
export function matchesEntry(entry: ProtocolLogEntry, filter: ProtocolFilter, searchText: string): boolean {
  if (filter !== "ALL" && entry.protocol !== filter) return false;
  if (searchText === "") return true;
  const needle = searchText.toLowerCase();
  return [entry.summary, entry.fromEndpoint, entry.toEndpoint, entry.action].some((field) =>
    field.toLowerCase().includes(needle),
  );
}

/** The matching entries in log order (newest first), all of them; the table draws the first 200. */
export function matchingEntries(
  logs: readonly ProtocolLogEntry[],
  filter: ProtocolFilter,
  searchText: string,
): ProtocolLogEntry[] {
  return logs.filter((entry) => matchesEntry(entry, filter, searchText));
}

/** Whether an entry carries a payload worth a section of its own. */
export function hasPayload(details: string): boolean {
  return details !== "" && details !== "{}";
}

/** The payload re-indented by two spaces, or as it came when it is not JSON. */
export function prettyDetails(details: string): string {
  try {
    return JSON.stringify(JSON.parse(details), null, 2);
  } catch {
    return details;
  }
}

const pad = (n: number) => String(n).padStart(2, "0");

/** Local hours, minutes and seconds, two digits each. */
export function formatLogTime(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// Whole class names, so the style sheet generator sees each one.
const PROTOCOL_TONES: Record<string, string> = {
  UDP: "border-purple-200 bg-purple-50 text-purple-700 dark:border-purple-500/30 dark:bg-purple-500/15 dark:text-purple-300",
  HTTP: "border-blue-200 bg-blue-50 text-blue-700 dark:border-blue-500/30 dark:bg-blue-500/15 dark:text-blue-300",
  WSS: "border-emerald-200 bg-emerald-50 text-emerald-700 dark:border-emerald-500/30 dark:bg-emerald-500/15 dark:text-emerald-300",
  FAULT: "border-rose-200 bg-rose-50 text-rose-700 dark:border-rose-500/30 dark:bg-rose-500/15 dark:text-rose-300",
};
const STATUS_TONES: Record<string, string> = {
  OK: "border-emerald-200 bg-emerald-50 text-emerald-700 dark:border-emerald-500/30 dark:bg-emerald-500/15 dark:text-emerald-300",
  PENDING: "border-amber-200 bg-amber-50 text-amber-700 dark:border-amber-500/30 dark:bg-amber-500/15 dark:text-amber-300",
  ERROR: "border-rose-200 bg-rose-50 text-rose-700 dark:border-rose-500/30 dark:bg-rose-500/15 dark:text-rose-300",
};
const OTHER_TONE =
  "border-stone-200 bg-stone-100 text-stone-600 dark:border-stone-700 dark:bg-stone-800 dark:text-stone-300";

export function protocolTone(protocol: string): string {
  return Object.hasOwn(PROTOCOL_TONES, protocol) ? PROTOCOL_TONES[protocol] : OTHER_TONE;
}

export function statusTone(status: string): string {
  return Object.hasOwn(STATUS_TONES, status) ? STATUS_TONES[status] : OTHER_TONE;
}

export function directionBadge(direction: string): { label: string; tone: string } {
  return direction === "IN"
    ? { label: "◀ IN", tone: "text-emerald-600 dark:text-emerald-400" }
    : { label: "OUT ▶", tone: "text-amber-600 dark:text-amber-400" };
}

/** The detail dialog's colour for the status text. */
export function statusTextTone(status: string): string {
  if (status === "ERROR") return "text-rose-600 dark:text-rose-400";
  if (status === "PENDING") return "text-amber-600 dark:text-amber-400";
  return "text-emerald-600 dark:text-emerald-400";
}
