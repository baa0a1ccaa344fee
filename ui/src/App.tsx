import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { CircleAlert } from "lucide-react";
import { api, errorText, subscribe } from "./api";
import type {
  AccentStyle,
  AppConfig,
  ChatMessage,
  DeviceInfo,
  PairSession,
  ProtocolLogEntry,
  ReceivedFile,
  TabId,
  Theme,
  TransferStatus,
  TransferTask,
} from "./api/types";
import { HeaderBar } from "./components/HeaderBar";
import { SettingsDialog } from "./components/SettingsDialog";
import { ToastStack, type Toast } from "./components/ToastStack";
import { ensureNotificationPermission, notifyDesktop } from "./lib/notify";
import { otherDevices } from "./lib/peers";
import { ChatPanel } from "./panels/chat/ChatPanel";
import { DiscoveryPanel } from "./panels/discovery/DiscoveryPanel";
import { InspectorPanel } from "./panels/inspector/InspectorPanel";
import { ReceivePanel } from "./panels/receive/ReceivePanel";
import { SpeedTestPanel } from "./panels/speedtest/SpeedTestPanel";
import { TransferPanel } from "./panels/transfer/TransferPanel";

/** Protocol-log entries the page keeps. */
export const LOG_LIMIT = 500;
const MAX_TOASTS = 4;
const ERROR_TOAST_MS = 6000;
const TOAST_MS = 3500;
const SELF_POLL_MS = 5000;
const TYPING_MS = 2000;
/** Acknowledgements remembered for messages not listed yet. */
const EARLY_ACK_LIMIT = 200;

const FINISHED: ReadonlySet<TransferStatus> = new Set(["completed", "cancelled", "failed"]);
const RUNNING: ReadonlySet<TransferStatus> = new Set(["transferring", "negotiating"]);

const ignore = () => {};

// The open panel is drawn again only when what it shows changes, not on every event the page
// gets (under load, dozens of log entries a second).
const Discovery = memo(DiscoveryPanel);
const Transfer = memo(TransferPanel);
const Chat = memo(ChatPanel);
const Receive = memo(ReceivePanel);
const SpeedTest = memo(SpeedTestPanel);
const Inspector = memo(InspectorPanel);

/** A function of fixed identity that runs the newest `fn`, so a memoised panel keeps its
 *  props while the page renders for something else. */
function useStableCallback<A extends unknown[], R>(fn: (...args: A) => R): (...args: A) => R {
  const ref = useRef(fn);
  useLayoutEffect(() => {
    ref.current = fn;
  });
  return useCallback((...args: A) => ref.current(...args), []);
}

function upsertTask(tasks: TransferTask[], task: TransferTask): TransferTask[] {
  const index = tasks.findIndex((t) => t.fileId === task.fileId);
  if (index < 0) return [task, ...tasks];
  const next = tasks.slice();
  next[index] = task;
  return next;
}

/** Newer entries first, each id once. The start's entries come both in the first list and,
 *  held until the page listens, as events: listed twice, React would draw ghost rows. */
function mergeLogs(newer: ProtocolLogEntry[], older: ProtocolLogEntry[]): ProtocolLogEntry[] {
  const seen = new Set<string>();
  const merged: ProtocolLogEntry[] = [];
  for (const entry of [...newer, ...older]) {
    if (seen.has(entry.id)) continue;
    seen.add(entry.id);
    merged.push(entry);
    if (merged.length === LOG_LIMIT) break;
  }
  return merged;
}

function appendMessage(messages: ChatMessage[], message: ChatMessage): ChatMessage[] {
  return messages.some((m) => m.msgId === message.msgId) ? messages : [...messages, message];
}

export function App() {
  const [ready, setReady] = useState(false);
  const [fatalError, setFatalError] = useState<string | null>(null);
  const [selfDevice, setSelfDevice] = useState<DeviceInfo | null>(null);
  const [config, setConfig] = useState<AppConfig | null>(null);
  const [devices, setDevices] = useState<DeviceInfo[]>([]);
  const [tasks, setTasks] = useState<TransferTask[]>([]);
  const [receivedFiles, setReceivedFiles] = useState<ReceivedFile[]>([]);
  const [logs, setLogs] = useState<ProtocolLogEntry[]>([]);
  const [activeTab, setActiveTab] = useState<TabId>("discovery");
  const [isScanning, setIsScanning] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [chatPeerId, setChatPeerId] = useState<string | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [typingPeerId, setTypingPeerId] = useState<string | null>(null);
  const [pairPrompt, setPairPrompt] = useState<PairSession | null>(null);
  const [unread, setUnread] = useState<Record<string, number>>({});
  const [unseenCompleted, setUnseenCompleted] = useState(0);
  const [preferredTargetId, setPreferredTargetId] = useState<string | null>(null);
  const [toasts, setToasts] = useState<Toast[]>([]);

  // Event handlers are subscribed once; they read current values through these.
  const viewRef = useRef<{ tab: TabId; peerId: string | null }>({ tab: activeTab, peerId: chatPeerId });
  const selfRef = useRef<DeviceInfo | null>(selfDevice);
  const devicesRef = useRef<DeviceInfo[]>(devices);
  const typingTimerRef = useRef<ReturnType<typeof setTimeout> | null>(null);
  const toastCounterRef = useRef(0);
  // The settings as last laid out by updateConfig, so two changes in one tick compose.
  const configRef = useRef<AppConfig | null>(config);
  const toastTimersRef = useRef(new Set<ReturnType<typeof setTimeout>>());
  // On a fast link the peer's ack can come before send_chat answers with the message it
  // acknowledges; the ack is kept, so the message is listed as delivered.
  const ackedRef = useRef(new Set<string>());

  viewRef.current = { tab: activeTab, peerId: chatPeerId };
  selfRef.current = selfDevice;
  devicesRef.current = devices;
  configRef.current = config;

  const dismissToast = useCallback((id: number) => {
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const pushToast = useCallback(
    (level: string, message: string) => {
      toastCounterRef.current += 1;
      const id = toastCounterRef.current;
      setToasts((list) => [...list.slice(-(MAX_TOASTS - 1)), { id, level, message }]);
      const timer = setTimeout(
        () => {
          toastTimersRef.current.delete(timer);
          dismissToast(id);
        },
        level === "error" ? ERROR_TOAST_MS : TOAST_MS,
      );
      toastTimersRef.current.add(timer);
    },
    [dismissToast],
  );

  const showError = useCallback((message: string) => pushToast("error", message), [pushToast]);

  // Not inside a state updater: it takes the remembered ack, once.
  const withEarlyAck = useCallback((message: ChatMessage): ChatMessage => {
    if (!ackedRef.current.delete(message.msgId)) return message;
    return { ...message, status: "delivered" };
  }, []);
  const toastFailure = useCallback((e: unknown) => showError(errorText(e)), [showError]);

  useEffect(() => {
    const timers = toastTimersRef.current;
    return () => {
      for (const t of timers) clearTimeout(t);
      timers.clear();
      if (typingTimerRef.current !== null) clearTimeout(typingTimerRef.current);
    };
  }, []);

  // Start-up: six loads at once; any failure is fatal.
  useEffect(() => {
    let live = true;
    Promise.all([
      api.getSelfDevice(),
      api.getConfig(),
      api.listDevices(),
      api.listTasks(),
      api.listReceivedFiles(),
      api.getProtocolLogs(),
    ]).then(
      ([self, cfg, devs, taskList, files, logList]) => {
        if (!live) return;
        setSelfDevice(self);
        setConfig(cfg);
        setDevices(devs);
        setTasks(taskList);
        setReceivedFiles(files);
        // Entries that came as events meanwhile stay, once each.
        setLogs((current) => mergeLogs(current, logList));
        setReady(true);
      },
      (e: unknown) => {
        if (live) setFatalError(errorText(e));
      },
    );
    void ensureNotificationPermission();
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!ready) return;
    const timer = setInterval(() => {
      api.getSelfDevice().then(setSelfDevice, ignore);
    }, SELF_POLL_MS);
    return () => clearInterval(timer);
  }, [ready]);

  useEffect(
    () =>
      subscribe({
        "peers-updated": (list) => setDevices(list),
        "transfer-progress": (task) => setTasks((list) => upsertTask(list, task)),
        "transfer-completed": (task) => {
          api.listReceivedFiles().then(setReceivedFiles, ignore);
          if (viewRef.current.tab !== "transfer") setUnseenCompleted((n) => n + 1);
          if (task.direction === "download") {
            void notifyDesktop("已接收文件", `${task.fileName} · 来自 ${task.fromDeviceName}`);
          } else {
            void notifyDesktop("已发送完成", `${task.fileName} · 发往 ${task.toDeviceName}`);
          }
        },
        "received-files-updated": (files) => setReceivedFiles(files),
        "chat-message": (message) => {
          const selfId = selfRef.current?.id;
          const view = viewRef.current;
          const looking = view.tab === "chat" && view.peerId === message.from;
          if (
            message.from !== selfId &&
            !looking &&
            (message.type === "text" || message.type === "file_card")
          ) {
            setUnread((counts) => ({ ...counts, [message.from]: (counts[message.from] ?? 0) + 1 }));
            const name = devicesRef.current.find((d) => d.id === message.from)?.name ?? message.from;
            const text =
              message.type === "file_card"
                ? `[文件] ${message.fileMetadata?.fileName || "文件"}`
                : message.content;
            pushToast("info", `${name}: ${text}`);
            void notifyDesktop(name, text);
          }
          if (message.type === "ack") {
            const acked = ackedRef.current;
            acked.add(message.content);
            if (acked.size > EARLY_ACK_LIMIT) acked.delete(acked.values().next().value as string);
            setMessages((list) =>
              list.some((m) => m.msgId === message.content)
                ? list.map((m) => (m.msgId === message.content ? { ...m, status: "delivered" } : m))
                : list,
            );
            return;
          }
          const peerId = view.peerId;
          if (peerId !== null && (message.from === peerId || (message.from === selfId && message.to === peerId))) {
            const listed = withEarlyAck(message);
            setMessages((list) => appendMessage(list, listed));
          }
        },
        "chat-typing": (peerId) => {
          setTypingPeerId(peerId);
          if (typingTimerRef.current !== null) clearTimeout(typingTimerRef.current);
          typingTimerRef.current = setTimeout(() => {
            typingTimerRef.current = null;
            setTypingPeerId(null);
          }, TYPING_MS);
        },
        "pair-prompt": (session) => {
          setPairPrompt(session);
          setActiveTab("discovery");
        },
        "pair-result": (result) => {
          // Compare with the dialog shown now, not the one shown when the handler was made.
          setPairPrompt((shown) => (shown !== null && shown.pairId === result.pairId ? null : shown));
          api.listDevices().then(setDevices, ignore);
        },
        "incoming-request": () => setActiveTab("transfer"),
        "protocol-log": (entry) =>
          setLogs((list) => (list.some((e) => e.id === entry.id) ? list : [entry, ...list].slice(0, LOG_LIMIT))),
        toast: (payload) => pushToast(payload.level, payload.message),
      }),
    [pushToast, withEarlyAck],
  );

  // Open the first peer's conversation once there is one.
  useEffect(() => {
    if (chatPeerId !== null || selfDevice === null) return;
    const first = devices.find((d) => d.id !== selfDevice.id);
    if (first) setChatPeerId(first.id);
  }, [devices, chatPeerId, selfDevice]);

  useEffect(() => {
    if (chatPeerId === null) {
      setMessages([]);
      return;
    }
    let current = true;
    api.getChatHistory(chatPeerId).then((history) => {
      if (current) setMessages(history);
    }, ignore);
    api.connectChat(chatPeerId).catch(ignore);
    return () => {
      current = false;
    };
  }, [chatPeerId]);

  useEffect(() => {
    if (activeTab !== "chat" || chatPeerId === null) return;
    setUnread((counts) => {
      if (!(chatPeerId in counts)) return counts;
      const next = { ...counts };
      delete next[chatPeerId];
      return next;
    });
  }, [activeTab, chatPeerId, messages.length]);

  useEffect(() => {
    if (activeTab === "transfer") setUnseenCompleted(0);
  }, [activeTab]);

  const theme: Theme = config?.theme === "dark" ? "dark" : "light";
  const accentStyle = config?.accentStyle ?? "emerald";

  // Before the browser paints: a dark theme never shows its first frame light.
  useLayoutEffect(() => {
    document.documentElement.classList.toggle("dark", theme === "dark");
  }, [theme]);

  /** Resolves to whether the back end took the change. */
  const updateConfig = useCallback(
    (patch: Partial<AppConfig>): Promise<boolean> => {
      const before = configRef.current;
      if (before === null) return Promise.resolve(false);
      const next = { ...before, ...patch };
      configRef.current = next;
      setConfig(next);
      return api.setConfig(next).then(
        (stored) => {
          setConfig(stored);
          return true;
        },
        (e: unknown) => {
          showError(errorText(e));
          setConfig(before);
          return false;
        },
      );
    },
    [showError],
  );

  const reloadDevices = () => api.listDevices().then(setDevices);
  const clearLogs = useCallback(() => {
    api.clearProtocolLogs().catch(ignore);
    setLogs([]);
  }, []);

  const refreshProbe = useStableCallback(() => {
    setIsScanning(true);
    api
      .refreshProbe()
      .then(setDevices, toastFailure)
      .finally(() => setIsScanning(false));
  });
  const addManualIp = useStableCallback(async (ip: string, port: number, name: string) => {
    await api.addManualPeer(ip, port, name);
    await reloadDevices();
  });
  const removeManual = useStableCallback((device: DeviceInfo) => {
    api
      .removeManualPeer(device.ip, device.port)
      .then(reloadDevices)
      .catch(toastFailure);
  });
  const initiatePair = useStableCallback((device: DeviceInfo) => {
    api.requestPair(device.id).then(setPairPrompt, toastFailure);
  });
  const untrust = useStableCallback((device: DeviceInfo) => {
    api.untrustDevice(device.id).then(reloadDevices).catch(toastFailure);
  });
  const selectSendFile = useStableCallback((device: DeviceInfo) => {
    setPreferredTargetId(device.id);
    setActiveTab("transfer");
  });
  const selectChat = useStableCallback((device: DeviceInfo) => {
    setChatPeerId(device.id);
    setActiveTab("chat");
  });
  const confirmPair = useStableCallback((accept: boolean) => {
    if (pairPrompt === null) return;
    const { pairId } = pairPrompt;
    setPairPrompt(null);
    api.confirmPair(pairId, accept).catch(toastFailure);
  });
  const dismissPair = useCallback(() => setPairPrompt(null), []);
  const changeChunkSize = useStableCallback((size: number) => updateConfig({ chunkSizeBytes: size }));
  const simulateDisconnect = useStableCallback(() => {
    api.simulateDisconnect().catch(toastFailure);
  });
  const deleteTask = useStableCallback((fileId: string) => {
    api.deleteTask(fileId).then(() => setTasks((list) => list.filter((t) => t.fileId !== fileId)), toastFailure);
  });
  const clearFinished = useStableCallback(() => {
    api.clearFinishedTasks().then(() => setTasks((list) => list.filter((t) => !FINISHED.has(t.status))), toastFailure);
  });
  const selectChatPeer = useCallback((device: DeviceInfo) => setChatPeerId(device.id), []);
  const clearHistory = useStableCallback(() => {
    const peerId = chatPeerId;
    if (peerId === null) return;
    api.clearChat(peerId).then(() => {
      // Leave another conversation opened meanwhile alone.
      if (viewRef.current.peerId === peerId) setMessages([]);
    }, toastFailure);
  });
  const chatSent = useStableCallback((message: ChatMessage) => {
    const listed = withEarlyAck(message);
    setMessages((list) => appendMessage(list, listed));
  });
  const refreshReceived = useStableCallback(() => {
    api.listReceivedFiles().then(setReceivedFiles, toastFailure);
  });
  const deleteRecord = useStableCallback((fileId: string) => {
    api.deleteReceivedRecord(fileId).catch(toastFailure);
  });

  if (fatalError !== null) {
    return (
      <div className="flex h-full items-center justify-center bg-[#FAF8F5] p-6">
        <div className="flex max-w-xl flex-col items-center text-center">
          <CircleAlert className="h-12 w-12 text-rose-500" aria-hidden />
          <h1 className="mt-4 text-xl font-semibold text-stone-800">Corvanta 核心未能启动</h1>
          <pre className="selectable mt-4 max-w-full overflow-auto rounded-lg border border-rose-200 bg-white px-4 py-3 text-left font-mono text-sm break-words whitespace-pre-wrap text-rose-700">
            {fatalError}
          </pre>
        </div>
      </div>
    );
  }

  if (!ready || selfDevice === null || config === null) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-4 bg-[#FAF8F5] dark:bg-[#191816]">
        <div className="h-12 w-12 animate-pulse rounded-2xl bg-emerald-500" />
        <p className="text-sm text-stone-500 dark:text-stone-400">正在启动局域网协议栈…</p>
      </div>
    );
  }

  const peerCount = otherDevices(devices, selfDevice.id).length;
  const activeTransfers = tasks.filter((t) => RUNNING.has(t.status)).length;
  const unreadMessages = Object.values(unread).reduce((sum, n) => sum + n, 0);
  const chatPeer = devices.find((d) => d.id === chatPeerId) ?? null;

  let panel;
  switch (activeTab) {
    case "discovery":
      panel = (
        <Discovery
          selfDevice={selfDevice}
          devices={devices}
          isScanning={isScanning}
          pairPrompt={pairPrompt}
          onRefreshProbe={refreshProbe}
          onAddManualIp={addManualIp}
          onRemoveManual={removeManual}
          onInitiatePair={initiatePair}
          onUntrust={untrust}
          onSelectSendFile={selectSendFile}
          onSelectChat={selectChat}
          onConfirmPair={confirmPair}
          onDismissPair={dismissPair}
        />
      );
      break;
    case "transfer":
      panel = (
        <Transfer
          selfDevice={selfDevice}
          devices={devices}
          tasks={tasks}
          preferredTargetId={preferredTargetId}
          chunkSizeBytes={config.chunkSizeBytes}
          onChangeChunkSize={changeChunkSize}
          onSimulateDisconnect={simulateDisconnect}
          onDeleteTask={deleteTask}
          onClearFinished={clearFinished}
          onError={showError}
        />
      );
      break;
    case "chat":
      panel = (
        <Chat
          selfDevice={selfDevice}
          devices={devices}
          peer={chatPeer}
          messages={messages}
          receivedFiles={receivedFiles}
          tasks={tasks}
          typingPeerId={typingPeerId}
          chunkSizeBytes={config.chunkSizeBytes}
          onSelectPeer={selectChatPeer}
          onClearHistory={clearHistory}
          onSent={chatSent}
          onError={showError}
        />
      );
      break;
    case "receive":
      panel = (
        <Receive
          config={config}
          receivedFiles={receivedFiles}
          onUpdateConfig={updateConfig}
          onRefreshList={refreshReceived}
          onDeleteRecord={deleteRecord}
          onError={showError}
        />
      );
      break;
    case "speedtest":
      panel = <SpeedTest selfDevice={selfDevice} devices={devices} onError={showError} />;
      break;
    case "inspector":
      panel = <Inspector logs={logs} onClearLogs={clearLogs} />;
      break;
  }

  return (
    // The browser's own controls (sliders, check boxes, list pop-ups) follow the theme too.
    <div className="min-h-full bg-[#FAF8F5] text-stone-800 dark:bg-[#191816] dark:text-stone-100 dark:scheme-dark">
      <HeaderBar
        activeTab={activeTab}
        setActiveTab={setActiveTab}
        selfDevice={selfDevice}
        peerCount={peerCount}
        activeTransfers={activeTransfers}
        unreadMessages={unreadMessages}
        unseenCompleted={unseenCompleted}
        isDiscoverable={config.isDiscoverable}
        onToggleDiscoverable={() => updateConfig({ isDiscoverable: !config.isDiscoverable })}
        onOpenSettings={() => setSettingsOpen(true)}
        isOnline={selfDevice.ip !== "127.0.0.1"}
        theme={theme}
        onToggleTheme={() => updateConfig({ theme: theme === "dark" ? "light" : "dark" })}
        accentStyle={accentStyle}
        onChangeAccentStyle={(style: AccentStyle) => updateConfig({ accentStyle: style })}
      />
      <main className="mx-auto w-full max-w-[1600px] px-3 py-6 sm:px-6">{panel}</main>
      <SettingsDialog
        isOpen={settingsOpen}
        onClose={() => setSettingsOpen(false)}
        config={config}
        onUpdateConfig={updateConfig}
        onError={showError}
      />
      <ToastStack toasts={toasts} onClose={dismissToast} />
    </div>
  );
}
