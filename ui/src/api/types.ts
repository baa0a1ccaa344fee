// Records as the back end writes them in command answers and event payloads.
// Optional members are left out when absent, never sent as null; a non-finite number arrives as null.

export type DeviceType = "android" | "pc_windows" | "pc_mac" | "pc_linux" | "unknown";

export interface DeviceInfo {
  id: string;
  name: string;
  type: DeviceType;
  ip: string;
  port: number;
  publicKeyFingerprint: string;
  /** Unix ms of the last sign of life; 0 = never heard. */
  lastSeen: number;
  isDiscoverable: boolean;
  isPaired: boolean;
  isTrusted: boolean;
  isManual: boolean;
}

export type ConflictPolicy = "rename" | "overwrite" | "ask";
export type Theme = "light" | "dark";
export type AccentStyle = "emerald" | "amber" | "violet";

export interface AppConfig {
  deviceName: string;
  savePath: string;
  chunkSizeBytes: number;
  autoAcceptTrusted: boolean;
  conflictPolicy: ConflictPolicy;
  isDiscoverable: boolean;
  trayEnabled: boolean;
  autoStart: boolean;
  /** "light" or "dark"; stored as free text, so anything else reads as light. */
  theme: string;
  /** "emerald", "amber" or "violet"; anything else is shown as emerald. */
  accentStyle: string;
  faultEnabled: boolean;
  latencyMs: number;
  packetLossPercent: number;
  speedCapBps: number;
}

export type TransferStatus =
  | "pending"
  | "negotiating"
  | "transferring"
  | "paused"
  | "completed"
  | "cancelled"
  | "failed";

export type TransferDirection = "upload" | "download";

export interface TransferTask {
  fileId: string;
  fileName: string;
  fileSize: number;
  fileType: string;
  sha256: string;
  calculatedSha256?: string;
  hashVerified?: boolean;
  chunkSize: number;
  totalChunks: number;
  completedChunks: number;
  receivedBytes: number;
  fromDeviceId: string;
  fromDeviceName: string;
  toDeviceId: string;
  toDeviceName: string;
  direction: TransferDirection;
  status: TransferStatus;
  /** null when the back end had no finite figure. */
  speedBps: number | null;
  etaSeconds: number | null;
  createdAt: number;
  error?: string;
  localPath?: string;
}

export interface ReceivedFile {
  fileId: string;
  fileName: string;
  fileSize: number;
  fileType: string;
  createdAt: number;
  fromDeviceId: string;
  fromDeviceName: string;
  savedPath: string;
  sha256: string;
  /** false once the saved file was moved or deleted. */
  exists: boolean;
}

export type ChatMessageType = "text" | "file_card" | "ack" | "typing" | "presence";

export interface FileMetadata {
  fileId: string;
  fileName: string;
  fileSize: number;
  fileType: string;
}

export interface ChatMessage {
  msgId: string;
  type: ChatMessageType;
  from: string;
  to: string;
  content: string;
  timestamp: number;
  status?: string;
  fileMetadata?: FileMetadata;
  /** History rows and command answers: the local file a card refers to. */
  localPath?: string;
}

export type ProtocolName = "UDP" | "HTTP" | "WSS" | "WS" | "TCP" | "FAULT";
export type LogDirection = "IN" | "OUT";
export type LogStatus = "OK" | "ERROR" | "PENDING";

export interface ProtocolLogEntry {
  id: string;
  timestamp: number;
  /** Usually one of ProtocolName; any other word is shown as it is. */
  protocol: string;
  direction: string;
  action: string;
  fromEndpoint: string;
  toEndpoint: string;
  endpoint: string;
  summary: string;
  status: string;
  /** JSON text, "{}" when empty. */
  details: string;
}

export type PairMode = "incoming" | "requesting";

export interface PairSession {
  pairId: string;
  code: string;
  mode: PairMode;
  targetDevice: DeviceInfo;
  expiresAt: number;
}

export interface PairResult {
  pairId: string;
  deviceId: string;
  deviceName: string;
  accepted: boolean;
  settled: boolean;
}

export type ToastLevel = "info" | "success" | "error";

export interface ToastPayload {
  level: ToastLevel;
  message: string;
}

export type SpeedTestPhase = "download" | "upload" | "done" | "failed" | "cancelled";

export interface SpeedTestSample {
  elapsedMs: number;
  bytesPerSec: number;
  phase: SpeedTestPhase;
}

export interface SpeedTestProgress {
  peerId: string;
  peerName: string;
  phase: SpeedTestPhase;
  elapsedMs: number;
  totalMs: number;
  samples: SpeedTestSample[];
  downloadAvgBps: number;
  downloadPeakBps: number;
  uploadAvgBps: number;
  uploadPeakBps: number;
  downloadBytes: number;
  uploadBytes: number;
  error?: string;
}

export interface TrustedDeviceView {
  deviceId: string;
  name: string;
  fingerprint: string;
  /** Unix ms. */
  pairedAt: number;
  online: boolean;
}

/** Payload of each back-end event, by name. */
export interface EventPayloads {
  "peers-updated": DeviceInfo[];
  "transfer-progress": TransferTask;
  "transfer-completed": TransferTask;
  "received-files-updated": ReceivedFile[];
  "chat-message": ChatMessage;
  /** The typing peer's device id. */
  "chat-typing": string;
  "pair-prompt": PairSession;
  "pair-result": PairResult;
  "incoming-request": TransferTask;
  "protocol-log": ProtocolLogEntry;
  toast: ToastPayload;
  "speedtest-progress": SpeedTestProgress;
}

export type EventName = keyof EventPayloads;

export type TabId = "discovery" | "transfer" | "chat" | "receive" | "speedtest" | "inspector";
