// Believable records for browser screens. Times are relative to the moment the check runs.
export const SELF_ID = "cv-7f3a9c2e-self";

export function selfDevice(over = {}) {
  return {
    id: SELF_ID,
    name: "林的工作站",
    type: "pc_linux",
    ip: "192.168.31.24",
    port: 53317,
    publicKeyFingerprint: "SHA256:3f:9a:c2:71:e4:08:5b:d6:aa:19:77:40:0c:ee:52:81",
    lastSeen: Date.now(),
    isDiscoverable: true,
    isPaired: false,
    isTrusted: false,
    isManual: false,
    ...over,
  };
}

export function peers(now = Date.now()) {
  const base = {
    port: 53317,
    isDiscoverable: true,
    isPaired: false,
    isTrusted: false,
    isManual: false,
  };
  return [
    {
      ...base,
      id: "cv-a1b2-macbook",
      name: "设计部 MacBook Pro",
      type: "pc_mac",
      ip: "192.168.31.52",
      publicKeyFingerprint: "SHA256:b4:19:0e:7d:55:c3:a8:21:6f:90:12:3b:de:44:07:9a",
      lastSeen: now - 2_000,
      isPaired: true,
      isTrusted: true,
    },
    {
      ...base,
      id: "cv-c3d4-pixel",
      name: "小周的 Pixel 8",
      type: "android",
      ip: "192.168.31.77",
      publicKeyFingerprint: "SHA256:0c:5e:a1:f2:38:9b:64:d0:17:ce:83:2a:59:b6:e1:40",
      lastSeen: now - 9_000,
    },
    {
      ...base,
      id: "cv-e5f6-nas",
      name: "机房打印服务器",
      type: "pc_windows",
      ip: "10.0.8.15",
      port: 53318,
      publicKeyFingerprint: "SHA256:77:21:c9:0a:de:43:5f:88:b2:16:ea:3d:90:c7:2e:61",
      lastSeen: now - 45_000,
      isManual: true,
    },
  ];
}

/** A name a peer may give itself; the page must show it as text, never run it. */
export const MARKUP = "<img src=x onerror=alert(1)>";

/** A peer whose name is markup, never heard of. */
export function markupPeer(over = {}) {
  return {
    id: "cv-f00d-unknown",
    name: MARKUP,
    type: "unknown",
    ip: "192.168.31.140",
    port: 53317,
    publicKeyFingerprint: "SHA256:9e:02:4b:c7:18:f5:6a:d3:31:8c:e0:57:a2:4f:b9:16",
    lastSeen: 0,
    isDiscoverable: true,
    isPaired: false,
    isTrusted: false,
    isManual: false,
    ...over,
  };
}

export function config(over = {}) {
  return {
    deviceName: "林的工作站",
    savePath: "/home/lin/Downloads/Corvanta",
    chunkSizeBytes: 2097152,
    autoAcceptTrusted: true,
    conflictPolicy: "rename",
    isDiscoverable: true,
    trayEnabled: true,
    autoStart: false,
    theme: "light",
    accentStyle: "emerald",
    faultEnabled: true,
    latencyMs: 350,
    packetLossPercent: 10,
    speedCapBps: 5 * 1048576,
    ...over,
  };
}

export function trustedDevices(now = Date.now()) {
  return [
    {
      deviceId: "cv-a1b2-macbook",
      name: "设计部 MacBook Pro",
      fingerprint: "SHA256:b4:19:0e:7d:55:c3:a8:21:6f:90:12:3b:de:44:07:9a",
      pairedAt: now - 3 * 86_400_000,
      online: true,
    },
    {
      deviceId: "cv-9090-thinkpad",
      name: "财务室 ThinkPad",
      fingerprint: "SHA256:e2:6d:03:9f:71:ba:c4:58:2e:0b:a7:19:f3:66:d8:35",
      pairedAt: now - 21 * 86_400_000,
      online: false,
    },
  ];
}

export function tasks(now = Date.now()) {
  return [
    {
      fileId: "f-1",
      fileName: "2024 年度品牌手册-终版.pdf",
      fileSize: 48 * 1048576,
      fileType: "application/pdf",
      sha256: "",
      chunkSize: 2097152,
      totalChunks: 24,
      completedChunks: 15,
      receivedBytes: 30 * 1048576,
      fromDeviceId: SELF_ID,
      fromDeviceName: "林的工作站",
      toDeviceId: "cv-a1b2-macbook",
      toDeviceName: "设计部 MacBook Pro",
      direction: "upload",
      status: "transferring",
      speedBps: 6.4 * 1048576,
      etaSeconds: 3,
      createdAt: now - 8_000,
    },
  ];
}

/** Answers for the start-up loads and the settings dialog. */
export function baseAnswers({ theme = "light", accentStyle = "emerald" } = {}) {
  const now = Date.now();
  return {
    get_self_device: selfDevice(),
    get_config: config({ theme, accentStyle }),
    list_devices: peers(now),
    list_tasks: tasks(now),
    list_received_files: [],
    get_protocol_logs: [],
    get_chat_history: [],
    connect_chat: null,
    list_trusted_devices: trustedDevices(now),
    set_config: { __echo: "config" },
  };
}

/** Opens a tab once the main screen is up; with a text, waits until the panel shows it. */
export async function openTab(page, id, text) {
  const tab = page.locator(`#tab-${id}`);
  await tab.waitFor({ timeout: 10000 });
  await tab.click();
  if (text) await page.getByText(text, { exact: false }).first().waitFor({ state: "visible", timeout: 5000 });
}

/** Fails when a text from the network became markup. */
export async function expectNoMarkup(page) {
  const images = await page.locator('img[src="x"]').count();
  if (images > 0) throw new Error(`a peer text became ${images} image element(s)`);
}
