import { useMemo, useRef, useState } from "react";
import { Lock, Plus, Radio, RefreshCw, ShieldCheck, Wifi } from "lucide-react";
import { errorText } from "../../api";
import type { DeviceInfo, PairSession } from "../../api/types";
import { EmptyState } from "../../components/EmptyState";
import { buttonClass, cardClass, titleClass, toneClass } from "../../components/looks";
import { otherDevices } from "../../lib/peers";
import { ManualPeerDialog, type ManualPeerForm } from "./ManualPeerDialog";
import { PairDialog } from "./PairDialog";
import { useGridColumns, useRowRefs, useWindowRows } from "../../components/virtualRows";
import { PeerCard, type PeerActions } from "./PeerCard";
import { IP_ERROR, isValidIpv4, isValidPort, PORT_ERROR, presenceOf, readPort } from "./rules";

export interface DiscoveryPanelProps {
  selfDevice: DeviceInfo;
  devices: DeviceInfo[];
  isScanning: boolean;
  pairPrompt: PairSession | null;
  onRefreshProbe: () => void;
  /** Rejects with the command's error; the manual-peer dialog shows it. */
  onAddManualIp: (ip: string, port: number, name: string) => Promise<void>;
  onRemoveManual: (device: DeviceInfo) => void;
  onInitiatePair: (device: DeviceInfo) => void;
  onUntrust: (device: DeviceInfo) => void;
  onSelectSendFile: (device: DeviceInfo) => void;
  onSelectChat: (device: DeviceInfo) => void;
  onConfirmPair: (accept: boolean) => void;
  onDismissPair: () => void;
}

/** Height of a row of peer cards before it is measured, and the room between rows (gap-4). */
const CARD_ROW_HEIGHT = 268;
const CARD_ROW_GAP = 16;

const BULLETED = "relative pl-5 before:absolute before:left-2 before:content-['•']";

const NOTES = [
  { icon: Wifi, text: "同网段双向自发现，无需公网服务器参与转发" },
  { icon: ShieldCheck, text: "Ed25519 公钥指纹 + 动态 6 位核对码双向配对" },
  { icon: Lock, text: "已配对设备指纹变更会被拒绝，防止设备伪装" },
];

function SelfDeviceCard({
  self,
  isScanning,
  onRefreshProbe,
  onOpenManual,
}: {
  self: DeviceInfo;
  isScanning: boolean;
  onRefreshProbe: () => void;
  onOpenManual: () => void;
}) {
  const visible = self.isDiscoverable;
  return (
    <section className={`${cardClass} p-5`}>
      <div className="flex flex-wrap items-center gap-4">
        <div className="relative shrink-0">
          <div className="flex h-14 w-14 items-center justify-center rounded-2xl bg-emerald-50 text-emerald-600 ring-1 ring-emerald-100 dark:bg-emerald-500/10 dark:text-emerald-400 dark:ring-emerald-500/20">
            <Radio className={`h-7 w-7 ${isScanning ? "animate-spin" : ""}`} aria-hidden data-testid="self-radio" />
          </div>
          <span className="absolute -right-0.5 -bottom-0.5 flex h-3.5 w-3.5" data-testid="self-status-dot" data-pulsing={visible}>
            {visible && <span className="absolute inline-flex h-full w-full animate-ping rounded-full bg-emerald-400 opacity-75" />}
            <span
              className={`relative inline-flex h-3.5 w-3.5 rounded-full ring-2 ring-white dark:ring-stone-900 ${
                visible ? "bg-emerald-500" : "bg-stone-400 dark:bg-stone-500"
              }`}
            />
          </span>
        </div>

        <div className="min-w-[280px] flex-1">
          <div className="flex flex-wrap items-center gap-2">
            <h2 className={titleClass}>本机局域网广播节点</h2>
            <span className={`rounded-md border px-2 py-0.5 font-mono text-[11px] ${toneClass.stone}`}>
              UDP 53317 · TCP {self.port}
            </span>
            {visible ? (
              <span className={`rounded-md border px-2 py-0.5 text-[11px] font-medium ${toneClass.emerald}`}>
                对等搜索已就绪
              </span>
            ) : (
              <span className={`rounded-md border px-2 py-0.5 text-[11px] font-medium ${toneClass.stone}`}>
                隐身模式
              </span>
            )}
          </div>
          {/* Each item carries its bullet on the left; the first item of every line has it clipped
              off, so a wrapped line never starts or ends with a stray "•". */}
          <div className="mt-1.5 overflow-hidden">
            <div className="-ml-5 flex flex-wrap items-center gap-y-1 text-xs text-stone-500 dark:text-stone-400">
              <span className={BULLETED}>
                当前 IP: <span className="selectable font-mono text-stone-700 dark:text-stone-200">{self.ip}</span>
              </span>
              <span className={`${BULLETED} max-w-[300px] truncate`} title={self.name}>
                设备标识: <span className="text-stone-700 dark:text-stone-200">{self.name}</span>
              </span>
              <span className={`${BULLETED} min-w-0`}>
                Ed25519 指纹:{" "}
                <span className="selectable font-mono break-all text-stone-700 dark:text-stone-200">
                  {self.publicKeyFingerprint}
                </span>
              </span>
            </div>
          </div>
        </div>

        <div className="flex shrink-0 flex-wrap gap-2">
          <button
            type="button"
            onClick={onRefreshProbe}
            disabled={isScanning}
            className={buttonClass("primary")}
          >
            <RefreshCw className={`h-4 w-4 ${isScanning ? "animate-spin" : ""}`} aria-hidden />
            {isScanning ? "正在扫描对端..." : "主动探测局域网 (UDP Probe)"}
          </button>
          <button
            type="button"
            onClick={onOpenManual}
            className={buttonClass("secondary")}
          >
            <Plus className="h-4 w-4" aria-hidden />
            手动添加 IP 节点
          </button>
        </div>
      </div>

      <div className="mt-4 grid grid-cols-1 gap-2 md:grid-cols-3">
        {NOTES.map(({ icon: Icon, text }) => (
          <div
            key={text}
            className="flex items-center gap-2 rounded-lg bg-stone-50 px-3 py-2 text-xs text-stone-600 dark:bg-stone-950/50 dark:text-stone-400"
          >
            <Icon className="h-4 w-4 shrink-0 text-emerald-600 dark:text-emerald-400" aria-hidden />
            <span>{text}</span>
          </div>
        ))}
      </div>
    </section>
  );
}

export function DiscoveryPanel(props: DiscoveryPanelProps) {
  const { selfDevice, onAddManualIp } = props;
  const peers = otherDevices(props.devices, selfDevice.id);
  const now = Date.now();

  // The cards call the newest callbacks through these, so a card whose peer did not change
  // is not drawn again when the page draws this panel.
  const latest = useRef(props);
  latest.current = props;
  const actions = useMemo<PeerActions>(
    () => ({
      onSelectSendFile: (d) => latest.current.onSelectSendFile(d),
      onSelectChat: (d) => latest.current.onSelectChat(d),
      onInitiatePair: (d) => latest.current.onInitiatePair(d),
      onUntrust: (d) => latest.current.onUntrust(d),
      onRemoveManual: (d) => latest.current.onRemoveManual(d),
    }),
    [],
  );

  // A thousand peers are drawn a row of cards at a time, only the rows in view. The cards are one
  // run in one grid, keyed by peer, so a card (and the focus in it) stays as peers come and go
  // ahead of it; a row is a place in the grid, not the cards in it.
  const columns = useGridColumns();
  const rowCount = Math.ceil(peers.length / columns);
  const view = useWindowRows<HTMLDivElement>({
    count: rowCount,
    estimate: CARD_ROW_HEIGHT,
    keyOf: (row) => String(row),
    gap: CARD_ROW_GAP,
  });
  const rowRef = useRowRefs(view.measure);
  const firstRow = view.items[0]?.index ?? 0;
  const drawn = peers.slice(firstRow * columns, (firstRow + view.items.length) * columns);

  const [manualOpen, setManualOpen] = useState(false);
  const [form, setForm] = useState<ManualPeerForm>({ ipText: "192.168.1.", portText: "53317", nameText: "" });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const openManual = () => {
    setError(null);
    setManualOpen(true);
  };

  const submitManual = async () => {
    if (busy) return;
    const ip = form.ipText.trim();
    if (!isValidIpv4(ip)) {
      setError(IP_ERROR);
      return;
    }
    const port = readPort(form.portText);
    if (!isValidPort(port)) {
      setError(PORT_ERROR);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await onAddManualIp(ip, port, form.nameText.trim());
      setManualOpen(false);
      setForm((f) => ({ ...f, nameText: "" }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="space-y-6">
      <SelfDeviceCard
        self={selfDevice}
        isScanning={props.isScanning}
        onRefreshProbe={props.onRefreshProbe}
        onOpenManual={openManual}
      />

      <section>
        <div className="mb-3">
          <h2 className={titleClass}>在线对等节点列表 ({peers.length})</h2>
          <p className="mt-0.5 text-xs text-stone-500 dark:text-stone-400">
            通过 UDP 53317 组播/广播实时维持心跳，30 秒无心跳自动下线
          </p>
        </div>

        {peers.length === 0 ? (
          <div className="rounded-2xl border border-dashed border-stone-300 bg-white/60 px-6 py-12 dark:border-stone-700 dark:bg-stone-900/50">
            <EmptyState
              icon={Radio}
              iconClassName="animate-pulse"
              title="未发现其他在线对等设备"
              text="请确保目标电脑或手机处于同一 Wi-Fi 且已打开应用；若路由器开启了 AP 隔离，请使用上方【手动添加 IP】直连探测。"
            >
              <button type="button" onClick={props.onRefreshProbe} className={`mt-4 ${buttonClass("secondary")}`}>
                <RefreshCw className="h-4 w-4" aria-hidden />
                立即重新发起广播探测
              </button>
            </EmptyState>
          </div>
        ) : (
          <div
            ref={view.listRef}
            className="grid grid-cols-1 gap-4 md:grid-cols-2 lg:grid-cols-3"
            style={{ paddingTop: view.before, paddingBottom: view.after }}
          >
            {drawn.map((device, i) => {
              const row = firstRow + Math.floor(i / columns);
              return (
                <PeerCard
                  key={device.id}
                  device={device}
                  presence={presenceOf(device.lastSeen, now)}
                  actions={actions}
                  row={row}
                  rowRef={rowRef(row)}
                />
              );
            })}
          </div>
        )}
      </section>

      {manualOpen && (
        <ManualPeerDialog
          form={form}
          busy={busy}
          error={error}
          onChange={(patch) => setForm((f) => ({ ...f, ...patch }))}
          onSubmit={() => void submitManual()}
          onClose={() => setManualOpen(false)}
        />
      )}

      {props.pairPrompt !== null && (
        // A new pairing starts a dialog of its own with a fresh count-down.
        <PairDialog
          key={props.pairPrompt.pairId}
          session={props.pairPrompt}
          onConfirm={props.onConfirmPair}
          onDismiss={props.onDismissPair}
        />
      )}
    </div>
  );
}
