import { memo, useCallback, useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { Check, CheckCheck, FileText, FolderOpen, Paperclip, Send, ShieldCheck, Trash2, Wifi } from "lucide-react";
import { api, errorText } from "../../api";
import { getBridge } from "../../api/bridge";
import type { ChatMessage, DeviceInfo, ReceivedFile, TransferTask } from "../../api/types";
import { EmptyState } from "../../components/EmptyState";
import { buttonClass, cardClass, toneClass } from "../../components/looks";
import { formatBytes, formatClock } from "../../lib/format";
import { otherDevices } from "../../lib/peers";
import { useBoxRows } from "../../components/virtualRows";
import { deviceIconStyle, isPeerPresent, isPreviewableImage, localPathFinder } from "./chatRules";
import { ImagePreview } from "./ImagePreview";
import { ImageViewer, type ViewerImage } from "./ImageViewer";

export interface ChatPanelProps {
  selfDevice: DeviceInfo;
  devices: DeviceInfo[];
  /** The peer whose conversation is open. */
  peer: DeviceInfo | null;
  /** The open conversation: history ascending by time, then appended messages. */
  messages: ChatMessage[];
  receivedFiles: ReceivedFile[];
  tasks: TransferTask[];
  typingPeerId: string | null;
  chunkSizeBytes: number;
  onSelectPeer: (device: DeviceInfo) => void;
  onClearHistory: () => void;
  onSent: (message: ChatMessage) => void;
  onError: (message: string) => void;
}

/** Height of a peer entry before it is measured, and the room between entries (space-y-1). */
const PEER_ROW_HEIGHT = 56;
const PEER_ROW_GAP = 4;

/** Height of a message before it is measured (a file card with its clock), the room between
 *  messages (space-y-4) and above the first one (py-4). */
const MESSAGE_ROW_HEIGHT = 100;
const MESSAGE_ROW_GAP = 16;
const MESSAGE_AREA_INSET = 16;

/** Least time between two typing notices sent while the user types. */
export const TYPING_NOTICE_MS = 1500;

export function ChatPanel(props: ChatPanelProps) {
  const { selfDevice, peer, messages, onError } = props;
  const [composerText, setComposerText] = useState("");
  const [sending, setSending] = useState(false);
  const [viewer, setViewer] = useState<ViewerImage | null>(null);
  const lastTypingSentAt = useRef(0);
  // The guard and the open peer as of now, for submits in one tick and answers that come late.
  const sendingRef = useRef(false);
  const peerIdRef = useRef<string | null>(peer?.id ?? null);
  peerIdRef.current = peer?.id ?? null;

  const peers = otherDevices(props.devices, selfDevice.id);
  // An empty conversation shows only its placeholder.
  const typingShown = peer !== null && props.typingPeerId === peer.id && messages.length > 0;
  const trimmed = composerText.trim();
  const now = Date.now();
  const localPathOf = useMemo(() => localPathFinder(props.receivedFiles, props.tasks), [props.receivedFiles, props.tasks]);

  // The peer list draws only the entries in its view; each calls the newest callback.
  const selectRef = useRef(props.onSelectPeer);
  selectRef.current = props.onSelectPeer;
  const selectPeer = useCallback((device: DeviceInfo) => selectRef.current(device), []);
  const peerView = useBoxRows<HTMLDivElement>({
    count: peers.length,
    estimate: PEER_ROW_HEIGHT,
    keyOf: (i) => peers[i].id,
    gap: PEER_ROW_GAP,
  });

  // A long conversation draws only the messages in view; the newest stays in view while the
  // ones around it are measured and while a preview above it grows.
  const messageView = useBoxRows<HTMLDivElement>({
    count: messages.length,
    estimate: MESSAGE_ROW_HEIGHT,
    keyOf: (i) => messages[i].msgId,
    gap: MESSAGE_ROW_GAP,
    inset: MESSAGE_AREA_INSET,
    endAnchored: true,
  });
  const { scrollToEnd } = messageView;
  // A conversation opens on its newest message at once: a smooth trip through hundreds of
  // messages takes long and can end short of it. What comes while it is open scrolls smoothly.
  const firstShownRef = useRef<string | null>(null);
  useEffect(() => {
    const first = messages[0]?.msgId ?? null;
    const opened = first !== firstShownRef.current;
    firstShownRef.current = first;
    scrollToEnd(opened ? "auto" : "smooth");
  }, [messages, typingShown, scrollToEnd]);

  const reveal = useCallback(
    (path: string) => {
      api.revealInFolder(path).catch((e: unknown) => onError(errorText(e)));
    },
    [onError],
  );
  const closeViewer = useCallback(() => setViewer(null), []);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const raw = composerText;
    const text = raw.trim();
    if (text === "" || peer === null || sendingRef.current) return;
    const peerId = peer.id;
    sendingRef.current = true;
    setSending(true);
    api
      .sendChat(peerId, text)
      .then(
        (message) => {
          // A conversation opened meanwhile is not the one this message belongs to.
          if (peerIdRef.current === peerId) props.onSent(message);
          // Keep what the user typed while the message was on its way.
          setComposerText((current) => (current === raw ? "" : current));
        },
        (err: unknown) => onError(errorText(err)),
      )
      .finally(() => {
        sendingRef.current = false;
        setSending(false);
      });
  };

  const onInput = (value: string) => {
    setComposerText(value);
    if (peer === null) return;
    const at = Date.now();
    if (at - lastTypingSentAt.current < TYPING_NOTICE_MS) return;
    lastTypingSentAt.current = at;
    api.sendTyping(peer.id).catch(() => {});
  };

  const attach = async () => {
    if (peer === null) return;
    const targetId = peer.id;
    let chosen: string | string[] | null;
    try {
      chosen = await getBridge().openDialog({ multiple: true, directory: false, title: "选择文件直接发送给对端" });
    } catch {
      return;
    }
    if (chosen === null) return;
    const paths = typeof chosen === "string" ? [chosen] : chosen;
    if (paths.length === 0) return;
    try {
      const files = await api.expandPaths(paths);
      await api.sendFiles(files, targetId, props.chunkSizeBytes);
    } catch (err) {
      onError(errorText(err));
    }
  };

  // 720 px high, less where the window cannot hold that below the header, so the composer
  // never sits below the fold.
  return (
    <section className={`${cardClass} flex h-[min(720px,calc(100vh-112px))] min-h-[480px] overflow-hidden`}>
      <aside className="flex w-72 shrink-0 flex-col border-r border-stone-200 bg-[#F7F5F0] dark:border-stone-800 dark:bg-stone-950">
        <div className="flex items-center justify-between gap-2 border-b border-stone-200 px-4 py-3.5 dark:border-stone-800">
          <h2 className="text-sm font-semibold text-stone-800 dark:text-stone-100">局域网对端会话</h2>
          <span className="rounded-md border border-stone-300 bg-white px-1.5 py-0.5 font-mono text-[10px] font-medium text-stone-500 dark:border-stone-700 dark:bg-stone-900 dark:text-stone-400">
            WebSocket
          </span>
        </div>
        <div ref={peerView.boxRef} className="min-h-0 flex-1 overflow-y-auto p-2">
          {peers.length === 0 ? (
            <p className="px-3 py-10 text-center text-xs text-stone-400 dark:text-stone-500">暂无局域网对等节点</p>
          ) : (
            <ul className="space-y-1" style={{ paddingTop: peerView.before, paddingBottom: peerView.after }}>
              {peerView.items.map((item) => {
                const device = peers[item.index];
                return (
                  <li key={device.id} ref={peerView.measure} data-index={item.index}>
                    <PeerButton
                      device={device}
                      open={peer?.id === device.id}
                      present={isPeerPresent(device.lastSeen, now)}
                      onSelect={selectPeer}
                    />
                  </li>
                );
              })}
            </ul>
          )}
        </div>
        <div className="flex items-center gap-2 border-t border-stone-200 px-4 py-3 text-xs text-stone-500 dark:border-stone-800 dark:text-stone-400">
          <span className="min-w-0 flex-1 truncate" title={selfDevice.name}>
            本机端: {selfDevice.name}
          </span>
          <span className="h-2 w-2 shrink-0 rounded-full bg-emerald-500" aria-hidden />
        </div>
      </aside>

      <div className="flex min-w-0 flex-1 flex-col">
        <div className="flex items-center gap-3 border-b border-stone-200 px-5 py-3 dark:border-stone-800">
          <div className="min-w-0 flex-1">
            <div className="flex min-w-0 items-center gap-2">
              <h3 className="truncate text-[15px] font-semibold text-stone-800 dark:text-stone-100">
                {peer ? peer.name : "请选择一个对端设备"}
              </h3>
              {peer?.isTrusted ? (
                <span className={`inline-flex shrink-0 items-center gap-1 rounded-full border px-2 py-0.5 text-[11px] font-medium ${toneClass.emerald}`}>
                  <ShieldCheck className="h-3 w-3" aria-hidden />
                  已配对互信
                </span>
              ) : null}
            </div>
            <p className="selectable mt-0.5 font-mono text-[11px] text-stone-500 dark:text-stone-400">
              {peer ? `${peer.ip}:${peer.port}` : "局域网通道待接入"}
            </p>
          </div>
          <button
            type="button"
            title="清空会话历史"
            aria-label="清空会话历史"
            disabled={peer === null}
            onClick={props.onClearHistory}
            className={buttonClass("removal", "icon-md")}
          >
            <Trash2 className="h-4 w-4" aria-hidden />
          </button>
        </div>

        <div ref={messageView.boxRef} className="min-h-0 flex-1 overflow-y-auto bg-stone-50/50 px-5 py-4 dark:bg-stone-900">
          {messages.length === 0 ? (
            <div className="flex h-full items-center justify-center px-10">
              <EmptyState
                icon={Wifi}
                title="局域网 WebSocket 全双工通道"
                text="文本与文件卡片均在同网段直传；传输完成的文件会自动沉淀成卡片出现在这里"
              />
            </div>
          ) : (
            <ol className="space-y-4" style={{ paddingTop: messageView.before, paddingBottom: messageView.after }}>
              {messageView.items.map((item) => {
                const m = messages[item.index];
                return (
                  <MessageEntry
                    key={m.msgId}
                    index={item.index}
                    measure={messageView.measure}
                    message={m}
                    own={m.from === selfDevice.id}
                    localPath={m.type === "file_card" ? localPathOf(m) : null}
                    onOpenImage={setViewer}
                    onReveal={reveal}
                  />
                );
              })}
            </ol>
          )}
          {typingShown ? (
            <div className="mt-4 flex items-center gap-2 text-xs text-stone-500 italic dark:text-stone-400">
              <span className="relative flex h-2 w-2">
                <span className="absolute inline-flex h-full w-full animate-ping rounded-full bg-emerald-400 opacity-75" />
                <span className="relative inline-flex h-2 w-2 rounded-full bg-emerald-500" />
              </span>
              {peer.name} 正在输入消息...
            </div>
          ) : null}
        </div>

        <form
          onSubmit={submit}
          className="flex items-center gap-2 border-t border-stone-200 bg-white px-4 py-3 dark:border-stone-800 dark:bg-stone-900"
        >
          <button
            type="button"
            title="选择文件直接发送给对端"
            aria-label="选择文件直接发送给对端"
            disabled={peer === null}
            onClick={() => void attach()}
            className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl border border-stone-200 text-stone-500 transition-colors hover:bg-stone-100 hover:text-stone-800 disabled:cursor-not-allowed disabled:opacity-40 disabled:hover:bg-transparent dark:border-stone-700 dark:text-stone-400 dark:hover:bg-stone-800 dark:hover:text-stone-100"
          >
            <Paperclip className="h-4 w-4" aria-hidden />
          </button>
          <input
            type="text"
            value={composerText}
            onChange={(e) => onInput(e.target.value)}
            disabled={peer === null}
            placeholder={peer ? "输入即时消息，或把文件拖入窗口直接发送..." : "请先在左侧选择一个对端设备"}
            className="h-10 min-w-0 flex-1 rounded-xl border border-stone-200 bg-stone-50 px-3.5 text-sm text-stone-800 placeholder:text-stone-400 focus:border-emerald-400 focus:bg-white focus:ring-2 focus:ring-emerald-500/20 focus:outline-none disabled:cursor-not-allowed disabled:opacity-60 dark:border-stone-700 dark:bg-stone-800 dark:text-stone-100 dark:placeholder:text-stone-500 dark:focus:bg-stone-800"
          />
          <button
            type="submit"
            aria-label="发送"
            title="发送"
            disabled={trimmed === "" || peer === null || sending}
            className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-emerald-600 text-white shadow-sm transition-colors hover:bg-emerald-700 disabled:cursor-not-allowed disabled:bg-stone-300 disabled:shadow-none dark:disabled:bg-stone-700 dark:disabled:text-stone-400"
          >
            <Send className="h-4 w-4" aria-hidden />
          </button>
        </form>
      </div>

      {viewer ? <ImageViewer image={viewer} onClose={closeViewer} onReveal={reveal} /> : null}
    </section>
  );
}

const PeerButton = memo(function PeerButton({
  device,
  open,
  present,
  onSelect,
}: {
  device: DeviceInfo;
  open: boolean;
  present: boolean;
  onSelect: (device: DeviceInfo) => void;
}) {
  const { icon: Icon, tone } = deviceIconStyle(device.type);
  return (
    <button
      type="button"
      onClick={() => onSelect(device)}
      aria-current={open ? "true" : undefined}
      className={`flex w-full items-center gap-3 rounded-xl px-3 py-2.5 text-left transition-colors ${
        open
          ? "bg-white text-emerald-700 shadow-sm ring-1 ring-emerald-500/40 dark:bg-stone-900 dark:text-emerald-300 dark:ring-emerald-500/40"
          : "text-stone-700 hover:bg-white/70 dark:text-stone-200 dark:hover:bg-stone-900/70"
      }`}
    >
      <span className="relative flex h-9 w-9 shrink-0 items-center justify-center rounded-lg border border-stone-200 bg-white dark:border-stone-700 dark:bg-stone-800">
        <Icon className={`h-4.5 w-4.5 ${tone}`} aria-hidden data-testid={`device-icon-${device.type}`} />
        <span
          role="img"
          aria-label={present ? "在线" : "离线"}
          className={`absolute -top-0.5 -right-0.5 h-2.5 w-2.5 rounded-full ring-2 ring-[#F7F5F0] dark:ring-stone-950 ${
            present ? "bg-emerald-500" : "bg-stone-400 dark:bg-stone-600"
          }`}
        />
      </span>
      <span className="min-w-0 flex-1">
        <span className="flex min-w-0 items-center gap-1">
          <span className="truncate text-sm font-medium" title={device.name}>
            {device.name}
          </span>
          {device.isTrusted ? (
            <ShieldCheck className="h-3.5 w-3.5 shrink-0 text-emerald-500" aria-label="已配对互信" />
          ) : null}
        </span>
        <span className="block truncate font-mono text-[11px] text-stone-400 dark:text-stone-500">{device.ip}</span>
      </span>
    </button>
  );
});

/** Drawn again only when its message or its file's path changes. */
const MessageEntry = memo(function MessageEntry({
  index,
  measure,
  message,
  own,
  localPath,
  onOpenImage,
  onReveal,
}: {
  index: number;
  measure: (element: Element | null) => void;
  message: ChatMessage;
  own: boolean;
  localPath: string | null;
  onOpenImage: (image: ViewerImage) => void;
  onReveal: (path: string) => void;
}) {
  const meta = message.type === "file_card" ? message.fileMetadata : undefined;
  let body = null;
  if (message.type === "text") {
    body = (
      <div
        className={`selectable max-w-[75%] rounded-2xl px-3.5 py-2 text-sm leading-relaxed break-words whitespace-pre-wrap ${
          own
            ? "rounded-br-md bg-emerald-600 text-white"
            : "rounded-bl-md border border-stone-200 bg-stone-100 text-stone-800 dark:border-stone-700 dark:bg-stone-800 dark:text-stone-100"
        }`}
      >
        {message.content}
      </div>
    );
  } else if (meta && localPath !== null && isPreviewableImage(meta.fileName, meta.fileType)) {
    const path = localPath;
    body = (
      <div className="w-72 max-w-[70%] overflow-hidden rounded-2xl border border-stone-200 bg-white p-1.5 shadow-sm dark:border-stone-700 dark:bg-stone-800">
        <ImagePreview
          path={path}
          fileName={meta.fileName}
          onOpen={(src) => onOpenImage({ src, fileName: meta.fileName, localPath: path })}
        />
        <div className="flex items-center justify-between gap-3 px-1.5 pt-1.5 pb-0.5 text-xs">
          <span className="truncate font-medium text-stone-700 dark:text-stone-200" title={meta.fileName}>
            {meta.fileName}
          </span>
          <span className="shrink-0 text-stone-400 tabular-nums">{formatBytes(meta.fileSize)}</span>
        </div>
      </div>
    );
  } else if (meta) {
    body = (
      <div className="w-80 max-w-[80%] rounded-2xl border border-stone-200 bg-white p-3 shadow-sm dark:border-stone-700 dark:bg-stone-800">
        <div className="flex items-center gap-3">
          <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-emerald-50 text-emerald-600 dark:bg-emerald-500/10 dark:text-emerald-400">
            <FileText className="h-5 w-5" aria-hidden />
          </div>
          <div className="min-w-0 flex-1">
            <p className="truncate text-sm font-medium text-stone-800 dark:text-stone-100" title={meta.fileName}>
              {meta.fileName}
            </p>
            <p className="text-xs text-stone-400 tabular-nums">{formatBytes(meta.fileSize)}</p>
          </div>
        </div>
        <div className="mt-2.5 flex items-center justify-between gap-2 border-t border-stone-100 pt-2 text-xs dark:border-stone-700">
          <span className="text-emerald-600 dark:text-emerald-400">✓ 局域网传输完成</span>
          {localPath !== null ? (
            <button
              type="button"
              onClick={() => onReveal(localPath)}
              className="flex items-center gap-1 rounded-md px-1.5 py-0.5 font-medium text-stone-500 transition-colors hover:bg-stone-100 hover:text-stone-800 dark:text-stone-400 dark:hover:bg-stone-700 dark:hover:text-stone-100"
            >
              <FolderOpen className="h-3.5 w-3.5" aria-hidden />
              在文件夹中显示
            </button>
          ) : null}
        </div>
      </div>
    );
  }

  return (
    <li ref={measure} data-index={index} className={`flex flex-col ${own ? "items-end" : "items-start"}`}>
      {body}
      <div className="mt-1 flex items-center gap-1 px-1 text-[10px] text-stone-400 tabular-nums dark:text-stone-500">
        <span>{formatClock(message.timestamp)}</span>
        {own ? (
          message.status === "delivered" ? (
            <CheckCheck className="h-3 w-3 text-emerald-500" role="img" aria-label="已送达" />
          ) : (
            <Check className="h-3 w-3 text-stone-400" role="img" aria-label="已发送" />
          )
        ) : null}
      </div>
    </li>
  );
});
