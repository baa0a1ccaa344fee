// Pure rules of the protocol inspector: which entries match, how many rows are drawn,
// how a payload is shown, and the badge colours.
import type { ProtocolLogEntry } from "../../api/types";
import { toneClass } from "../../components/looks";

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

// Badge colours by protocol word and by status; any other word is stone.
const PROTOCOL_TONES: Record<string, string> = {
  UDP: toneClass.purple,
  HTTP: toneClass.blue,
  WSS: toneClass.emerald,
  FAULT: toneClass.rose,
};
const STATUS_TONES: Record<string, string> = {
  OK: toneClass.emerald,
  PENDING: toneClass.amber,
  ERROR: toneClass.rose,
};
const OTHER_TONE = toneClass.stone;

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
