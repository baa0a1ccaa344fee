// Small records for tests: the own device, two peers and settings, each overridable.
import type {
  AppConfig,
  ChatMessage,
  DeviceInfo,
  PairSession,
  ProtocolLogEntry,
  ReceivedFile,
  TransferTask,
} from "../api/types";

export const SELF_ID = "cv-self-0001";

export function device(over: Partial<DeviceInfo> = {}): DeviceInfo {
  return {
    id: "cv-peer-0001",
    name: "书房的笔记本",
    type: "pc_windows",
    ip: "192.168.1.20",
    port: 53317,
    publicKeyFingerprint: "SHA256:aa:bb:cc:dd:ee:ff:11:22",
    lastSeen: Date.now(),
    isDiscoverable: true,
    isPaired: false,
    isTrusted: false,
    isManual: false,
    ...over,
  };
}

export function selfDevice(over: Partial<DeviceInfo> = {}): DeviceInfo {
  return device({
    id: SELF_ID,
    name: "工作站-林",
    type: "pc_linux",
    ip: "192.168.1.10",
    publicKeyFingerprint: "SHA256:3f:9a:c2:71:e4:08:5b:d6:aa:19:77:40",
    ...over,
  });
}

/** A pairing shown on this side, 30 s before it expires. */
export function pairSession(over: Partial<PairSession> = {}): PairSession {
  return {
    pairId: "pair-1",
    code: "482915",
    mode: "incoming",
    targetDevice: device(),
    expiresAt: Date.now() + 30_000,
    ...over,
  };
}

export function config(over: Partial<AppConfig> = {}): AppConfig {
  return {
    deviceName: "工作站-林",
    savePath: "/home/lin/Downloads/Corvanta",
    chunkSizeBytes: 1048576,
    autoAcceptTrusted: true,
    conflictPolicy: "rename",
    isDiscoverable: true,
    trayEnabled: true,
    autoStart: false,
    theme: "light",
    accentStyle: "emerald",
    faultEnabled: false,
    latencyMs: 0,
    packetLossPercent: 0,
    speedCapBps: 0,
    ...over,
  };
}

export function task(over: Partial<TransferTask> = {}): TransferTask {
  return {
    fileId: "f-0001",
    fileName: "季度报告.pdf",
    fileSize: 5 * 1048576,
    fileType: "application/pdf",
    sha256: "",
    chunkSize: 1048576,
    totalChunks: 5,
    completedChunks: 0,
    receivedBytes: 0,
    fromDeviceId: SELF_ID,
    fromDeviceName: "工作站-林",
    toDeviceId: "cv-peer-0001",
    toDeviceName: "书房的笔记本",
    direction: "upload",
    status: "transferring",
    speedBps: 0,
    etaSeconds: 0,
    createdAt: 1_700_000_000_000,
    ...over,
  };
}

export function receivedFile(over: Partial<ReceivedFile> = {}): ReceivedFile {
  return {
    fileId: "r-1",
    fileName: "季度报告.pdf",
    fileSize: 1536,
    fileType: "application/pdf",
    createdAt: 1_700_000_000_000,
    fromDeviceId: "cv-peer-0001",
    fromDeviceName: "书房的笔记本",
    savedPath: "/home/lin/Downloads/Corvanta/季度报告.pdf",
    sha256: "ab".repeat(32),
    exists: true,
    ...over,
  };
}

export function message(over: Partial<ChatMessage> = {}): ChatMessage {
  return {
    msgId: "m-0001",
    type: "text",
    from: "cv-peer-0001",
    to: SELF_ID,
    content: "你好",
    timestamp: 1_700_000_000_000,
    ...over,
  };
}

export function logEntry(over: Partial<ProtocolLogEntry> = {}): ProtocolLogEntry {
  return {
    id: "log-0001",
    timestamp: 1_700_000_000_000,
    protocol: "UDP",
    direction: "OUT",
    action: "ANNOUNCE",
    fromEndpoint: "local",
    toEndpoint: "255.255.255.255:53317",
    endpoint: "-",
    summary: "广播心跳",
    status: "OK",
    details: "{}",
    ...over,
  };
}

/** Answers for the six start-up commands. */
export function startupAnswers(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    get_self_device: selfDevice(),
    get_config: config(),
    list_devices: [device()],
    list_tasks: [],
    list_received_files: [],
    get_protocol_logs: [],
    get_chat_history: [],
    connect_chat: null,
    ...over,
  };
}
