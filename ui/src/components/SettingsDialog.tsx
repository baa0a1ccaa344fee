import { useEffect, useState, type KeyboardEvent, type ReactNode } from "react";
import { Gauge, Monitor, ShieldCheck, Trash2, TriangleAlert } from "lucide-react";
import { api, errorText } from "../api";
import type { AppConfig, TrustedDeviceView } from "../api/types";
import { formatBytes, formatDateTime } from "../lib/format";
import { Dialog } from "./Dialog";
import { buttonClass, fieldClass } from "./looks";

export interface SettingToggleProps {
  title: string;
  description: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}

/** A row whose whole surface is the check box's label. */
export function SettingToggle({ title, description, checked, onChange }: SettingToggleProps) {
  return (
    <label className="flex cursor-pointer items-center gap-4 py-3 [&+&]:border-t [&+&]:border-stone-100 dark:[&+&]:border-stone-800">
      <span className="min-w-0 flex-1">
        <span className="block text-sm font-semibold text-stone-800 dark:text-stone-100">{title}</span>
        <span className="mt-0.5 block text-xs text-stone-500 dark:text-stone-400">{description}</span>
      </span>
      <input
        type="checkbox"
        className="peer sr-only"
        checked={checked}
        onChange={(e) => onChange(e.target.checked)}
      />
      <span
        aria-hidden
        className="relative h-6 w-11 shrink-0 rounded-full bg-stone-300 transition-colors peer-checked:bg-emerald-500 peer-focus-visible:ring-2 peer-focus-visible:ring-emerald-500/50 peer-focus-visible:ring-offset-2 after:absolute after:top-0.5 after:left-0.5 after:h-5 after:w-5 after:rounded-full after:bg-white after:shadow-sm after:transition-transform peer-checked:after:translate-x-5 dark:bg-stone-700 dark:peer-checked:bg-emerald-500 dark:peer-focus-visible:ring-offset-stone-900"
      />
    </label>
  );
}

export interface SettingSliderProps {
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  display: string;
  onChange: (value: number) => void;
}

export function SettingSlider({ label, value, min, max, step, display, onChange }: SettingSliderProps) {
  return (
    <div className="py-2.5">
      <div className="mb-1.5 flex items-center justify-between text-sm">
        <span className="font-medium text-stone-700 dark:text-stone-200">{label}</span>
        <span className="font-mono text-xs font-semibold text-stone-600 tabular-nums dark:text-stone-300">
          {display}
        </span>
      </div>
      <input
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={value}
        onChange={(e) => onChange(Number(e.target.value))}
        className="h-1.5 w-full cursor-pointer accent-emerald-600"
      />
    </div>
  );
}

function Section({ title, icon, children }: { title: string; icon?: ReactNode; children: ReactNode }) {
  return (
    <section className="rounded-xl border border-stone-200 bg-stone-50/60 px-4 py-3 dark:border-stone-800 dark:bg-stone-950/40">
      <h3 className="mb-1 flex items-center gap-2 text-xs font-semibold tracking-wide text-stone-500 dark:text-stone-400">
        {icon}
        {title}
      </h3>
      {children}
    </section>
  );
}

export interface SettingsDialogProps {
  isOpen: boolean;
  onClose: () => void;
  config: AppConfig;
  /** May resolve to whether the change was taken. */
  onUpdateConfig: (patch: Partial<AppConfig>) => Promise<boolean> | void;
  onError: (message: string) => void;
}

export function SettingsDialog({ isOpen, onClose, config, onUpdateConfig, onError }: SettingsDialogProps) {
  const [trusted, setTrusted] = useState<TrustedDeviceView[]>([]);
  const [nameText, setNameText] = useState(config.deviceName);

  useEffect(() => {
    if (!isOpen) return;
    setNameText(config.deviceName);
    let current = true;
    api.listTrustedDevices().then(
      (list) => {
        if (current) setTrusted(list);
      },
      () => {
        if (current) setTrusted([]);
      },
    );
    return () => {
      current = false;
    };
  }, [isOpen, config.deviceName]);

  if (!isOpen) return null;

  const commitName = () => {
    const name = nameText.trim();
    if (name === "") {
      setNameText(config.deviceName);
      onError("设备名不能为空");
      return;
    }
    if (name === config.deviceName) return;
    const inForce = config.deviceName;
    // A refused name gives way to the one in force; the settings shown may never have changed
    // in between, so waiting for them to would leave the refused text in the field.
    void onUpdateConfig({ deviceName: name })?.then((taken) => {
      if (!taken) setNameText(inForce);
    });
  };

  const onNameKey = (e: KeyboardEvent<HTMLInputElement>) => {
    // Enter commits through the blur, so one commit path serves both.
    if (e.key === "Enter") e.currentTarget.blur();
  };

  const untrust = (deviceId: string) => {
    api
      .untrustDevice(deviceId)
      .then(() => api.listTrustedDevices())
      .then(setTrusted)
      .catch((e: unknown) => onError(errorText(e)));
  };

  return (
    <Dialog
      width="2xl"
      maxHeight="88"
      title="桌面端平台设置"
      icon={<Monitor className="h-5 w-5 shrink-0 text-stone-500 dark:text-stone-400" aria-hidden />}
      onClose={onClose}
      bodyClassName="space-y-4"
      footer={
        <button
          type="button"
          onClick={onClose}
          className={buttonClass("dark")}
        >
          完成
        </button>
      }
    >
      <Section title="本机身份">
        <label className="block pt-1 pb-2">
          <span className="mb-1.5 block text-sm text-stone-600 dark:text-stone-300">
            设备显示名（对端雷达里看到的名字）
          </span>
          <input
            type="text"
            value={nameText}
            onChange={(e) => setNameText(e.target.value)}
            onBlur={commitName}
            onKeyDown={onNameKey}
            className={`${fieldClass} h-10 w-full px-3`}
          />
        </label>
      </Section>

      <Section title="桌面端后台行为 (F5)">
        <div>
          <SettingToggle
            title="关闭窗口时最小化到系统托盘"
            description="关掉后点右上角 × 会直接退出，退出后将无法接收任何文件"
            checked={config.trayEnabled}
            onChange={(v) => onUpdateConfig({ trayEnabled: v })}
          />
          <SettingToggle
            title="允许被局域网发现"
            description="关闭后停止广播心跳且不响应探测，但仍可主动连接别人"
            checked={config.isDiscoverable}
            onChange={(v) => onUpdateConfig({ isDiscoverable: v })}
          />
          <SettingToggle
            title="自动接收已配对设备的文件"
            description="仅对完成过 6 位核对码配对的设备生效"
            checked={config.autoAcceptTrusted}
            onChange={(v) => onUpdateConfig({ autoAcceptTrusted: v })}
          />
        </div>
      </Section>

      <Section
        title={`已配对信任设备 (${trusted.length})`}
        icon={<ShieldCheck className="h-4 w-4 text-emerald-600 dark:text-emerald-400" />}
      >
        {trusted.length === 0 ? (
          <p className="py-4 text-center text-sm text-stone-400 dark:text-stone-500">还没有配对过任何设备</p>
        ) : (
          <ul className="divide-y divide-stone-100 dark:divide-stone-800">
            {trusted.map((d) => (
              <li key={d.deviceId} className="flex items-center gap-3 py-2.5">
                <div className="min-w-0 flex-1">
                  <div className="flex min-w-0 items-center gap-2">
                    <span
                      className={`h-2 w-2 shrink-0 rounded-full ${
                        d.online ? "bg-emerald-500" : "bg-stone-300 dark:bg-stone-600"
                      }`}
                      title={d.online ? "在线" : "离线"}
                    />
                    <span className="truncate text-sm font-medium">{d.name}</span>
                  </div>
                  <div
                    className="selectable mt-0.5 truncate font-mono text-[11px] text-stone-500 dark:text-stone-400"
                    title={d.fingerprint}
                  >
                    {d.fingerprint}
                  </div>
                  <div className="mt-0.5 text-[11px] text-stone-400 dark:text-stone-500">
                    配对于 {formatDateTime(d.pairedAt)}
                  </div>
                </div>
                <button
                  type="button"
                  onClick={() => untrust(d.deviceId)}
                  title="解除信任"
                  aria-label={`解除信任 ${d.name}`}
                  className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg text-stone-400 transition-colors hover:bg-rose-50 hover:text-rose-600 dark:hover:bg-rose-500/10 dark:hover:text-rose-400"
                >
                  <Trash2 className="h-4 w-4" />
                </button>
              </li>
            ))}
          </ul>
        )}
      </Section>

      <Section
        title="弱网与容灾故障注入 (F8)"
        icon={<Gauge className="h-4 w-4 text-amber-600 dark:text-amber-400" />}
      >
        <SettingToggle
          title="启用故障注入"
          description="仅影响本机发出的传输，用于验证断点续传与重试逻辑"
          checked={config.faultEnabled}
          onChange={(v) => onUpdateConfig({ faultEnabled: v })}
        />
        {config.faultEnabled && (
          <div className="pb-1">
            <div className="mb-2 flex items-start gap-2 rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-xs leading-5 text-amber-800 dark:border-amber-500/30 dark:bg-amber-500/10 dark:text-amber-300">
              <TriangleAlert className="mt-0.5 h-4 w-4 shrink-0" />
              <span>这些参数会真实拖慢/破坏你的传输，调试完请记得关掉。 连续 20 次分片失败后任务会直接判失败。</span>
            </div>
            <SettingSlider
              label="附加时延"
              value={config.latencyMs}
              min={0}
              max={2000}
              step={50}
              display={`${config.latencyMs} ms`}
              onChange={(v) => onUpdateConfig({ latencyMs: v })}
            />
            <SettingSlider
              label="分片丢包率"
              value={config.packetLossPercent}
              min={0}
              max={50}
              step={5}
              display={`${config.packetLossPercent}%`}
              onChange={(v) => onUpdateConfig({ packetLossPercent: v })}
            />
            <SettingSlider
              label="带宽限速"
              value={config.speedCapBps}
              min={0}
              max={20971520}
              step={1048576}
              display={config.speedCapBps === 0 ? "不限速" : `${formatBytes(config.speedCapBps)}/s`}
              onChange={(v) => onUpdateConfig({ speedCapBps: v })}
            />
          </div>
        )}
      </Section>
    </Dialog>
  );
}
