import {
  Activity,
  Eye,
  EyeOff,
  FolderDown,
  Gauge,
  MessageSquare,
  Monitor,
  Moon,
  Radio,
  Send,
  Settings,
  Sun,
  type LucideIcon,
} from "lucide-react";
import type { AccentStyle, DeviceInfo, TabId, Theme } from "../api/types";
import { shortFingerprint } from "../lib/format";

export const tabs: ReadonlyArray<{ id: TabId; label: string; icon: LucideIcon }> = [
  { id: "discovery", label: "设备发现", icon: Radio },
  { id: "transfer", label: "文件传输", icon: Send },
  { id: "chat", label: "即时通信", icon: MessageSquare },
  { id: "receive", label: "接收管理", icon: FolderDown },
  { id: "speedtest", label: "链路测速", icon: Gauge },
  { id: "inspector", label: "协议监控", icon: Activity },
];

interface AccentSet {
  brandBg: string;
  pillActive: string;
  badgeDark: string;
  badgeLight: string;
}

export const accentSets: Record<AccentStyle, AccentSet> = {
  emerald: {
    brandBg: "bg-emerald-600",
    pillActive: "bg-emerald-600 text-white shadow-xs",
    badgeDark: "bg-emerald-500/20 text-emerald-300 border-emerald-500/30",
    badgeLight: "bg-emerald-50 text-emerald-700 border-emerald-200",
  },
  amber: {
    brandBg: "bg-amber-600",
    pillActive: "bg-amber-600 text-white shadow-xs",
    badgeDark: "bg-amber-500/20 text-amber-300 border-amber-500/30",
    badgeLight: "bg-amber-50 text-amber-800 border-amber-200",
  },
  violet: {
    brandBg: "bg-violet-600",
    pillActive: "bg-violet-600 text-white shadow-xs",
    badgeDark: "bg-violet-500/20 text-violet-300 border-violet-500/30",
    badgeLight: "bg-violet-50 text-violet-700 border-violet-200",
  },
};

// Whole class names, so the style sheet generator sees each one.
const accentSwatches: ReadonlyArray<{ id: AccentStyle; name: string; dot: string; current: string }> = [
  { id: "emerald", name: "翡翠绿", dot: "bg-emerald-300", current: "bg-emerald-600" },
  { id: "amber", name: "琥珀橙", dot: "bg-amber-300", current: "bg-amber-600" },
  { id: "violet", name: "罗兰紫", dot: "bg-violet-300", current: "bg-violet-600" },
];

function accentSetOf(style: string): AccentSet {
  return style === "amber" || style === "violet" ? accentSets[style] : accentSets.emerald;
}

export interface HeaderBarProps {
  activeTab: TabId;
  setActiveTab: (tab: TabId) => void;
  selfDevice: DeviceInfo;
  peerCount: number;
  activeTransfers: number;
  unreadMessages: number;
  unseenCompleted: number;
  isDiscoverable: boolean;
  onToggleDiscoverable: () => void;
  onOpenSettings: () => void;
  isOnline: boolean;
  theme: Theme;
  onToggleTheme: () => void;
  accentStyle: string;
  onChangeAccentStyle: (style: AccentStyle) => void;
}

export function HeaderBar(props: HeaderBarProps) {
  const { selfDevice, theme } = props;
  const dark = theme === "dark";
  const accent = accentSetOf(props.accentStyle);

  const iconButton = dark
    ? "border-stone-700 text-stone-300 hover:bg-stone-800 hover:text-white"
    : "border-stone-200 text-stone-500 hover:bg-stone-100 hover:text-stone-800";

  return (
    <header
      className={`sticky top-0 z-40 h-16 border-b ${
        dark
          ? "border-stone-800 bg-stone-900 text-stone-100 shadow-lg shadow-black/20"
          : "border-stone-200 bg-white/95 text-stone-800 shadow-sm backdrop-blur-sm"
      }`}
    >
      <div className="flex h-full items-center gap-1.5 px-3.5 xl:gap-4 xl:px-6">
        <div className="flex min-w-0 flex-1 items-center gap-2 xl:gap-3">
          <div className={`flex h-10 w-10 shrink-0 items-center justify-center rounded-xl ${accent.brandBg}`}>
            <Monitor className="h-5 w-5 text-white" aria-hidden />
          </div>
          <div className="min-w-0">
            <div className="flex min-w-0 items-center gap-2">
              <h1 className="shrink-0 text-[15px] leading-5 font-semibold tracking-tight">Corvanta 桌面工作台</h1>
              <span
                className={`min-w-0 truncate rounded-full border px-2 py-px text-[11px] leading-4 font-medium ${
                  dark ? accent.badgeDark : accent.badgeLight
                }`}
                title={selfDevice.name}
              >
                {selfDevice.name}
              </span>
            </div>
            <div
              className={`mt-0.5 flex min-w-0 items-center gap-1 text-[11px] leading-4 ${
                dark ? "text-stone-400" : "text-stone-500"
              }`}
            >
              <span
                className={`h-1.5 w-1.5 shrink-0 rounded-full ${props.isOnline ? "bg-emerald-500" : "bg-rose-500"}`}
                data-testid="address-dot"
                data-online={props.isOnline}
              />
              <span className="selectable shrink-0 font-mono tracking-tight">
                {selfDevice.ip}:{selfDevice.port}
              </span>
              <span aria-hidden>•</span>
              <span className="selectable min-w-0 truncate font-mono tracking-tight" title={selfDevice.publicKeyFingerprint}>
                {shortFingerprint(selfDevice.publicKeyFingerprint)}
              </span>
              <span aria-hidden>•</span>
              <span className="shrink-0">在线 {props.peerCount} 台</span>
            </div>
          </div>
        </div>

        <nav className="hidden shrink-0 items-center md:flex xl:gap-1" aria-label="主功能">
          {tabs.map((tab) => {
            const active = tab.id === props.activeTab;
            const count =
              tab.id === "transfer" ? props.unseenCompleted : tab.id === "chat" ? props.unreadMessages : 0;
            const Icon = tab.icon;
            // A badge or the running dot sits on the top right corner: where the tabs are
            // narrow, the label keeps clear of it.
            const marked = count > 0 || (tab.id === "transfer" && props.activeTransfers > 0);
            return (
              <button
                key={tab.id}
                id={`tab-${tab.id}`}
                type="button"
                aria-current={active ? "page" : undefined}
                onClick={() => props.setActiveTab(tab.id)}
                className={`relative flex items-center gap-1 rounded-lg px-1.5 py-1.5 text-xs font-medium whitespace-nowrap transition-colors xl:gap-1.5 xl:px-3 xl:text-[13px] ${marked ? "pr-3" : ""} ${
                  active
                    ? accent.pillActive
                    : dark
                      ? "text-stone-400 hover:bg-stone-800 hover:text-stone-100"
                      : "text-stone-500 hover:bg-stone-100 hover:text-stone-900"
                }`}
              >
                <Icon className="h-3.5 w-3.5 xl:h-4 xl:w-4" aria-hidden />
                {tab.label}
                {count > 0 ? (
                  <span
                    className={`absolute -top-1.5 -right-2 flex h-[18px] min-w-[18px] items-center justify-center rounded-full bg-rose-500 px-1 text-[10px] leading-none font-bold text-white ring-2 ${
                      dark ? "ring-stone-900" : "ring-white"
                    }`}
                  >
                    {count > 99 ? "99+" : count}
                  </span>
                ) : tab.id === "transfer" && props.activeTransfers > 0 ? (
                  <span className="absolute -top-0.5 -right-0.5 flex h-2.5 w-2.5" data-testid="transfer-running-dot">
                    <span className="absolute inline-flex h-full w-full animate-ping rounded-full bg-emerald-400 opacity-75" />
                    <span className="relative inline-flex h-2.5 w-2.5 rounded-full bg-emerald-500" />
                  </span>
                ) : null}
              </button>
            );
          })}
        </nav>

        <div className="flex shrink-0 items-center justify-end gap-1 min-[1440px]:flex-1 xl:gap-2">
          <button
            type="button"
            onClick={props.onToggleDiscoverable}
            title={props.isDiscoverable ? "局域网可见广播开启中" : "广播已关闭 (隐身模式)"}
            aria-label={props.isDiscoverable ? "局域网可见广播开启中" : "广播已关闭 (隐身模式)"}
            className={`flex h-8 w-8 items-center justify-center rounded-lg border transition-colors xl:h-9 xl:w-9 ${
              props.isDiscoverable
                ? dark
                  ? "border-emerald-500/30 bg-emerald-500/15 text-emerald-300 hover:bg-emerald-500/25"
                  : "border-emerald-200 bg-emerald-50 text-emerald-600 hover:bg-emerald-100"
                : dark
                  ? "border-stone-700 bg-stone-800 text-stone-500 hover:text-stone-300"
                  : "border-stone-200 bg-stone-100 text-stone-400 hover:text-stone-600"
            }`}
          >
            {props.isDiscoverable ? <Eye className="h-4 w-4" /> : <EyeOff className="h-4 w-4" />}
          </button>

          <div
            className={`hidden items-center gap-0.5 rounded-full border p-0.5 sm:flex ${
              dark ? "border-stone-700 bg-stone-800/60" : "border-stone-200 bg-stone-50"
            }`}
            title="切换界面风格色彩"
            role="group"
            aria-label="切换界面风格色彩"
          >
            {accentSwatches.map((s) => {
              const current = accentSetOf(props.accentStyle) === accentSets[s.id];
              return (
                <button
                  key={s.id}
                  type="button"
                  onClick={() => props.onChangeAccentStyle(s.id)}
                  aria-label={s.name}
                  aria-pressed={current}
                  className={`flex h-6 w-6 items-center justify-center rounded-full transition-colors ${
                    current ? s.current : dark ? "hover:bg-stone-700" : "hover:bg-stone-200"
                  }`}
                >
                  <span className={`h-2.5 w-2.5 rounded-full ${s.dot}`} />
                </button>
              );
            })}
          </div>

          <button
            type="button"
            onClick={props.onToggleTheme}
            title={dark ? "切换到亮色模式" : "切换到深色模式"}
            aria-label={dark ? "切换到亮色模式" : "切换到深色模式"}
            className={`flex h-8 w-8 items-center justify-center rounded-lg border transition-colors xl:h-9 xl:w-9 ${iconButton}`}
          >
            {dark ? <Sun className="h-4 w-4 text-amber-400" /> : <Moon className="h-4 w-4" />}
          </button>

          <button
            type="button"
            onClick={props.onOpenSettings}
            title="平台设置与故障注入"
            aria-label="平台设置与故障注入"
            className={`flex h-8 w-8 items-center justify-center rounded-lg border transition-colors xl:h-9 xl:w-9 ${iconButton}`}
          >
            <Settings className="h-4 w-4" />
          </button>
        </div>
      </div>
    </header>
  );
}
