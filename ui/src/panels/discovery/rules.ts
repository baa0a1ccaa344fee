// Pure rules of the discovery panel: address checks, the port reading and peer presence.

/** A peer heard from within this many milliseconds counts as active. */
export const PRESENCE_FRESH_MS = 15_000;

export const IP_ERROR = "请输入合法的 IPv4 地址，例如 192.168.1.108";
export const PORT_ERROR = "端口必须是 1~65535 之间的整数";

/** Four dot-separated parts of one to three decimal digits, each 0..255; leading zeros pass. */
export function isValidIpv4(text: string): boolean {
  const parts = text.split(".");
  if (parts.length !== 4) return false;
  return parts.every((part) => /^[0-9]{1,3}$/.test(part) && Number(part) <= 255);
}

/** The port field's reading: its decimal whole number, 0 for anything else (empty, "12.5", "1e3"),
 *  so a value the user did not type is never sent. */
export function readPort(text: string): number {
  return /^[0-9]+$/.test(text) ? Number(text) : 0;
}

export function isValidPort(port: number): boolean {
  return Number.isInteger(port) && port >= 1 && port <= 65535;
}

export type Presence = "never" | "active" | "late";

export function presenceOf(lastSeen: number, now: number): Presence {
  if (lastSeen === 0) return "never";
  return now - lastSeen < PRESENCE_FRESH_MS ? "active" : "late";
}

/** Whole seconds left before a pairing expires, never below 0. */
export function remainingSeconds(expiresAt: number, now: number): number {
  return Math.max(0, Math.ceil((expiresAt - now) / 1000));
}
