import { Key, Laptop, MessageSquare, Monitor, Send, ShieldCheck, Smartphone, Trash2, type LucideIcon } from "lucide-react";
import { memo, type ReactNode } from "react";
import type { DeviceInfo } from "../../api/types";
import { buttonClass, cardClass, toneClass } from "../../components/looks";
import { osName } from "../../lib/format";
import type { Presence } from "./rules";

// Whole class names, so the style sheet generator sees each one.
export function deviceTypeIcon(type: string): { icon: LucideIcon; tone: string } {
  switch (type) {
    case "android":
      return { icon: Smartphone, tone: "text-emerald-600 dark:text-emerald-400" };
    case "pc_windows":
      return { icon: Monitor, tone: "text-amber-600 dark:text-amber-400" };
    case "pc_mac":
      return { icon: Laptop, tone: "text-violet-600 dark:text-violet-400" };
    case "pc_linux":
      return { icon: Laptop, tone: "text-stone-600 dark:text-stone-300" };
    default:
      return { icon: Monitor, tone: "text-stone-500 dark:text-stone-400" };
  }
}

const presenceLook: Record<Presence, { label: string; badge: string; dot: string }> = {
  never: {
    label: "未握手",
    badge: toneClass.stone,
    dot: "bg-stone-400",
  },
  active: {
    label: "在线活跃",
    badge: toneClass.emerald,
    dot: "bg-emerald-500",
  },
  late: {
    label: "心跳延迟",
    badge: toneClass.amber,
    dot: "bg-amber-500",
  },
};

export interface PeerActions {
  onSelectSendFile: (device: DeviceInfo) => void;
  onSelectChat: (device: DeviceInfo) => void;
  onInitiatePair: (device: DeviceInfo) => void;
  onUntrust: (device: DeviceInfo) => void;
  onRemoveManual: (device: DeviceInfo) => void;
}

export interface PeerCardProps {
  device: DeviceInfo;
  presence: Presence;
  actions: PeerActions;
  /** The grid row the card is drawn in, and the ref that measures that row. */
  row: number;
  rowRef: (element: Element | null) => void;
}

function Detail({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex min-w-0 items-center justify-between gap-3">
      <span className="shrink-0 text-stone-500 dark:text-stone-400">{label}</span>
      {children}
    </div>
  );
}

/** Drawn again only when its peer, its presence, the actions or its row change. */
export const PeerCard = memo(function PeerCard({ device, presence, actions: on, row, rowRef }: PeerCardProps) {
  const { icon: TypeIcon, tone } = deviceTypeIcon(device.type);
  const look = presenceLook[presence];

  return (
    <article
      ref={rowRef}
      data-index={row}
      className={`${cardClass} flex min-w-0 flex-col p-4 transition-shadow hover:shadow-md`}
      aria-label={device.name}
    >
      <div className="flex items-start gap-3">
        <div className="flex h-11 w-11 shrink-0 items-center justify-center rounded-xl border border-stone-200 bg-stone-50 dark:border-stone-700 dark:bg-stone-800">
          <TypeIcon className={`h-5 w-5 ${tone}`} aria-hidden />
        </div>
        <div className="min-w-0 flex-1">
          <div className="flex min-w-0 items-center gap-1.5">
            <h3 className="truncate text-[15px] font-semibold text-stone-900 dark:text-stone-50" title={device.name}>
              {device.name}
            </h3>
            {device.isTrusted && (
              <ShieldCheck
                className="h-4 w-4 shrink-0 text-emerald-600 dark:text-emerald-400"
                role="img"
                aria-label="已通过动态配对码双向认证"
              >
                <title>已通过动态配对码双向认证</title>
              </ShieldCheck>
            )}
          </div>
          <div className="selectable mt-0.5 truncate font-mono text-xs text-stone-500 dark:text-stone-400">
            {device.ip}:{device.port}
          </div>
        </div>
        <span
          className={`flex shrink-0 items-center gap-1.5 rounded-full border px-2 py-0.5 text-[11px] font-medium ${look.badge}`}
        >
          <span className={`h-1.5 w-1.5 rounded-full ${look.dot}`} aria-hidden />
          {look.label}
        </span>
      </div>

      <div className="mt-3.5 space-y-1.5 rounded-xl border border-stone-100 bg-stone-50/80 px-3 py-2.5 text-xs dark:border-stone-800 dark:bg-stone-950/50">
        <Detail label="公钥指纹:">
          <span
            className="selectable min-w-0 truncate font-mono text-[11px] text-stone-700 dark:text-stone-300"
            title={device.publicKeyFingerprint}
          >
            {device.publicKeyFingerprint}
          </span>
        </Detail>
        <Detail label="操作系统:">
          <span className="text-stone-700 dark:text-stone-300">{osName(device.type)}</span>
        </Detail>
        <Detail label="双端配对关系:">
          {device.isPaired ? (
            <span className="font-medium text-emerald-600 dark:text-emerald-400">已配对互信</span>
          ) : (
            <span className="font-medium text-amber-600 dark:text-amber-400">未配对</span>
          )}
        </Detail>
        {device.isManual && (
          <Detail label="接入方式:">
            <span className="font-medium text-violet-600 dark:text-violet-400">手动直连</span>
          </Detail>
        )}
      </div>

      <div className="mt-auto pt-3.5">
        <div className="grid grid-cols-2 gap-2">
          <button
            type="button"
            onClick={() => on.onSelectSendFile(device)}
            className={buttonClass("primary")}
          >
            <Send className="h-4 w-4" aria-hidden />
            发送文件
          </button>
          <button
            type="button"
            onClick={() => on.onSelectChat(device)}
            className={buttonClass("secondary")}
          >
            <MessageSquare className="h-4 w-4" aria-hidden />
            即时消息
          </button>
        </div>
        {device.isPaired ? (
          <button
            type="button"
            onClick={() => on.onUntrust(device)}
            className={`mt-2 w-full ${buttonClass("removal")}`}
          >
            <Trash2 className="h-4 w-4" aria-hidden />
            解除信任关系
          </button>
        ) : (
          <button
            type="button"
            onClick={() => on.onInitiatePair(device)}
            className={`mt-2 w-full ${buttonClass("warning")}`}
          >
            <Key className="h-4 w-4" aria-hidden />
            发起 6 位动态码双向配对 (F2)
          </button>
        )}
        {device.isManual && (
          <div className="mt-1.5 text-center">
            <button
              type="button"
              onClick={() => on.onRemoveManual(device)}
              className="text-xs text-stone-400 underline-offset-2 transition-colors hover:text-rose-600 hover:underline dark:text-stone-500 dark:hover:text-rose-400"
            >
              移除此手动节点
            </button>
          </div>
        )}
      </div>
    </article>
  );
});
