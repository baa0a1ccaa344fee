import { getBridge } from "../api/bridge";

// null until the permission has been asked once.
let notificationAllowed: boolean | null = null;

export async function ensureNotificationPermission(): Promise<void> {
  try {
    const notification = getBridge().notification;
    let granted = await notification.isPermissionGranted();
    if (!granted) granted = (await notification.requestPermission()) === "granted";
    notificationAllowed = granted;
  } catch {
    notificationAllowed = false;
  }
}

/** A system notification, only while the window is not both focused and visible. */
export async function notifyDesktop(title: string, body: string): Promise<void> {
  try {
    const bridge = getBridge();
    const [focused, visible] = await Promise.all([bridge.window.isFocused(), bridge.window.isVisible()]);
    if (focused && visible) return;
    if (notificationAllowed === null) await ensureNotificationPermission();
    if (notificationAllowed !== true) return;
    bridge.notification.show({ title, body });
  } catch {
    // No notification is better than a broken page.
  }
}

/** For tests: forget the asked permission. */
export function resetNotificationPermission(): void {
  notificationAllowed = null;
}
