import type { FormEvent } from "react";
import { CircleX, Loader2, Plus } from "lucide-react";
import { Dialog } from "../../components/Dialog";
import { buttonClass, fieldClass, toneClass } from "../../components/looks";

export interface ManualPeerForm {
  ipText: string;
  /** The port field as typed; its reading is `readPort`. */
  portText: string;
  nameText: string;
}

export interface ManualPeerDialogProps {
  form: ManualPeerForm;
  busy: boolean;
  error: string | null;
  onChange: (patch: Partial<ManualPeerForm>) => void;
  onSubmit: () => void;
  onClose: () => void;
}

const field = `${fieldClass} h-10 w-full px-3`;

/** Adds a peer by address when broadcast discovery cannot reach it. The fields live in the panel. */
export function ManualPeerDialog({ form, busy, error, onChange, onSubmit, onClose }: ManualPeerDialogProps) {
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onSubmit();
  };

  return (
    <Dialog
      width="md"
      closeIcon={CircleX}
      title="手动直连探测 (AP 隔离与网段兜底)"
      icon={<Plus className="h-5 w-5 shrink-0 text-emerald-600 dark:text-emerald-400" />}
      onClose={onClose}
    >
      <p className="text-xs leading-5 text-stone-500 dark:text-stone-400">
        {"当无线路由器开启了「AP 隔离」或「访客 Wi-Fi」禁止广播时，可通过对端局域网 IP 与端口发起单播握手。握手成功的节点会被持久化，下次启动自动重连。"}
      </p>
      {/* The checks are the panel's own, so the browser's form validation stays out of the way. */}
      <form className="mt-4 space-y-3.5" onSubmit={submit} noValidate>
        <label className="block">
          <span className="mb-1.5 block text-xs font-medium text-stone-600 dark:text-stone-300">目标设备 IP 地址:</span>
          <input
            type="text"
            required
            autoFocus
            spellCheck={false}
            value={form.ipText}
            onChange={(e) => onChange({ ipText: e.target.value })}
            placeholder="例如: 192.168.1.108"
            className={`${field} font-mono`}
          />
        </label>
        <label className="block">
          <span className="mb-1.5 block text-xs font-medium text-stone-600 dark:text-stone-300">端口 (默认 53317):</span>
          <input
            type="number"
            required
            min={1}
            max={65535}
            value={form.portText}
            onChange={(e) => onChange({ portText: e.target.value })}
            className={`${field} font-mono`}
          />
        </label>
        <label className="block">
          <span className="mb-1.5 block text-xs font-medium text-stone-600 dark:text-stone-300">设备备注名 (可留空):</span>
          <input
            type="text"
            value={form.nameText}
            onChange={(e) => onChange({ nameText: e.target.value })}
            placeholder="留空则用对端上报的名字"
            className={field}
          />
        </label>

        {error !== null && (
          <div
            role="alert"
            className={`selectable rounded-lg border px-3 py-2 text-xs leading-5 break-words ${toneClass.rose}`}
          >
            {error}
          </div>
        )}

        <div className="flex justify-end gap-2 pt-1">
          <button
            type="button"
            onClick={onClose}
            className={buttonClass("secondary")}
          >
            取消
          </button>
          <button
            type="submit"
            disabled={busy}
            className={buttonClass("primary")}
          >
            {busy && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
            {busy ? "正在握手..." : "开始直连探测"}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
