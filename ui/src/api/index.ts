import { getBridge } from "./bridge";
import type {
  AppConfig,
  ChatMessage,
  DeviceInfo,
  EventName,
  EventPayloads,
  PairSession,
  ProtocolLogEntry,
  ReceivedFile,
  TransferTask,
  TrustedDeviceView,
} from "./types";

function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    // The answer is the back end's JSON for this command, typed by the wrapper that asked.
    return getBridge().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** One wrapper per back-end command; arguments are sent under the keys shown. */
export const api = {
  getSelfDevice: () => call<DeviceInfo>("get_self_device"),
  listDevices: () => call<DeviceInfo[]>("list_devices"),
  refreshProbe: () => call<DeviceInfo[]>("refresh_probe"),
  setDiscoverable: (discoverable: boolean) => call<AppConfig>("set_discoverable", { discoverable }),
  addManualPeer: (ip: string, port: number, name: string) =>
    call<DeviceInfo>("add_manual_peer", { ip, port, name }),
  removeManualPeer: (ip: string, port: number) => call<null>("remove_manual_peer", { ip, port }),
  requestPair: (deviceId: string) => call<PairSession>("request_pair", { deviceId }),
  confirmPair: (pairId: string, accept: boolean) => call<null>("confirm_pair", { pairId, accept }),
  untrustDevice: (deviceId: string) => call<null>("untrust_device", { deviceId }),
  listTrustedDevices: () => call<TrustedDeviceView[]>("list_trusted_devices"),
  sendFiles: (paths: string[], targetId: string, chunkSize: number) =>
    call<TransferTask[]>("send_files", { paths, targetId, chunkSize }),
  listTasks: () => call<TransferTask[]>("list_tasks"),
  deleteTask: (fileId: string) => call<null>("delete_task", { fileId }),
  clearFinishedTasks: () => call<number>("clear_finished_tasks"),
  expandPaths: (paths: string[]) => call<string[]>("expand_paths", { paths }),
  pauseTransfer: (fileId: string) => call<null>("pause_transfer", { fileId }),
  resumeTransfer: (fileId: string) => call<null>("resume_transfer", { fileId }),
  cancelTransfer: (fileId: string) => call<null>("cancel_transfer", { fileId }),
  acceptIncoming: (fileId: string) => call<null>("accept_incoming", { fileId }),
  rejectIncoming: (fileId: string) => call<null>("reject_incoming", { fileId }),
  simulateDisconnect: () => call<null>("simulate_disconnect"),
  startSpeedTest: (deviceId: string, seconds: number) =>
    call<null>("start_speed_test", { deviceId, seconds }),
  cancelSpeedTest: () => call<null>("cancel_speed_test"),
  listReceivedFiles: () => call<ReceivedFile[]>("list_received_files"),
  deleteReceivedRecord: (fileId: string) => call<null>("delete_received_record", { fileId }),
  revealInFolder: (path: string) => call<null>("reveal_in_folder", { path }),
  /** Answers the path as given once the local-file scheme may serve it. */
  allowPreview: (path: string) => call<string>("allow_preview", { path }),
  sendChat: (peerId: string, text: string) => call<ChatMessage>("send_chat", { peerId, text }),
  sendTyping: (peerId: string) => call<null>("send_typing", { peerId }),
  getChatHistory: (peerId: string) => call<ChatMessage[]>("get_chat_history", { peerId }),
  clearChat: (peerId: string) => call<null>("clear_chat", { peerId }),
  connectChat: (peerId: string) => call<null>("connect_chat", { peerId }),
  getProtocolLogs: () => call<ProtocolLogEntry[]>("get_protocol_logs"),
  clearProtocolLogs: () => call<null>("clear_protocol_logs"),
  getConfig: () => call<AppConfig>("get_config"),
  setConfig: (config: AppConfig) => call<AppConfig>("set_config", { config }),
};

/** Display text of a rejected command or any thrown value. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export type EventHandler<E extends EventName> = (payload: EventPayloads[E]) => void;
export type EventHandlers = { [E in EventName]?: EventHandler<E> };

/** Subscribes to one back-end event; resolves with the function that unsubscribes. Once that
 *  function is called the handler never runs again, even for an event the shell was already
 *  delivering while the release took effect. */
export function on<E extends EventName>(event: E, handler: EventHandler<E>): Promise<() => void> {
  let live = true;
  try {
    // Payloads are the back end's JSON for this event name.
    return getBridge()
      .listen(event, (payload) => {
        if (live) handler(payload as EventPayloads[E]);
      })
      .then((unlisten) => () => {
        live = false;
        unlisten();
      });
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Subscribes every handler; the returned function releases all of them, including
 *  subscriptions that complete only after it was called. From that call on no handler runs. */
export function subscribe(handlers: EventHandlers): () => void {
  let disposed = false;
  const unlisteners: Array<() => void> = [];
  const add = <E extends EventName>(event: E, handler: EventHandler<E>) => {
    // The shell may deliver before it has confirmed the subscription, so a handler whose
    // subscription is not yet in hand is still guarded.
    on(event, (payload) => {
      if (!disposed) handler(payload);
    }).then(
      (unlisten) => {
        if (disposed) unlisten();
        else unlisteners.push(unlisten);
      },
      () => {
        // A subscription the shell refused has nothing to release.
      },
    );
  };
  for (const event of Object.keys(handlers) as EventName[]) {
    const handler = handlers[event];
    if (handler) add(event, handler as EventHandler<typeof event>);
  }
  return () => {
    if (disposed) return;
    disposed = true;
    for (const unlisten of unlisteners.splice(0)) unlisten();
  };
}
