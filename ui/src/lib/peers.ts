import type { DeviceInfo } from "../api/types";

/** The listed devices without this one, in the order the back end gave them. */
export function otherDevices(devices: readonly DeviceInfo[], selfId: string): DeviceInfo[] {
  return devices.filter((d) => d.id !== selfId);
}

/** The peer last picked while it is listed, else the preferred one while it is listed, else the
 *  first candidate; null when there is none. */
export function pickTarget(
  candidates: readonly DeviceInfo[],
  chosenId: string | null,
  preferredId: string | null = null,
): DeviceInfo | null {
  const listed = (id: string | null) => (id === null ? undefined : candidates.find((d) => d.id === id));
  return listed(chosenId) ?? listed(preferredId) ?? candidates[0] ?? null;
}
