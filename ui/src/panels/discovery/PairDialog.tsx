import { useEffect, useRef, useState } from "react";
import { CircleX, Key, ShieldAlert } from "lucide-react";
import type { PairSession } from "../../api/types";
import { Dialog } from "../../components/Dialog";
import { buttonClass } from "../../components/looks";
import { remainingSeconds } from "./rules";

const TICK_MS = 500;
/** From this many seconds left the count-down turns rose. */
const URGENT_SECONDS = 10;

export interface PairDialogProps {
  session: PairSession;
  onConfirm: (accept: boolean) => void;
  /** Closes the dialog without a decision; no command goes out. */
  onDismiss: () => void;
}

export function PairDialog({ session, onConfirm, onDismiss }: PairDialogProps) {
  const { expiresAt } = session;
  const [remaining, setRemaining] = useState(() => remainingSeconds(expiresAt, Date.now()));
  const dismissRef = useRef(onDismiss);
  dismissRef.current = onDismiss;
  const expiredRef = useRef(false);

  useEffect(() => {
    const tick = () => setRemaining(remainingSeconds(expiresAt, Date.now()));
    tick();
    const timer = setInterval(tick, TICK_MS);
    return () => clearInterval(timer);
  }, [expiresAt]);

  useEffect(() => {
    // Once per dialog: an expired pairing is simply closed, the back end times it out itself.
    if (remaining > 0 || expiredRef.current) return;
    expiredRef.current = true;
    dismissRef.current();
  }, [remaining]);

  const incoming = session.mode === "incoming";
  const urgent = remaining <= URGENT_SECONDS;

  return (
    <Dialog
      width="md"
      closeIcon={CircleX}
      title={incoming ? "收到配对请求" : "设备配对与指纹验证"}
      icon={<Key className="h-5 w-5 shrink-0 text-amber-500" />}
      onClose={onDismiss}
    >
      <p className="text-sm leading-6 text-stone-600 dark:text-stone-300">
        正在与对端设备{" "}
        <strong className="font-semibold break-all text-stone-900 dark:text-stone-50">
          [{session.targetDevice.name}]
        </strong>{" "}
        进行双向配对，请核对两端屏幕显示的 6 位验证码：
      </p>

      <div className="my-4 rounded-xl border border-emerald-200 bg-emerald-50 py-5 text-center dark:border-emerald-500/30 dark:bg-emerald-500/10">
        <span
          className="selectable pl-[0.35em] font-mono text-4xl font-black tracking-[0.35em] text-emerald-600 tabular-nums dark:text-emerald-400"
          data-testid="pair-code"
        >
          {session.code}
        </span>
      </div>

      <p className="text-xs leading-5 text-stone-500 dark:text-stone-400">
        两端数字一致表明未受中间人干扰。
        <strong className="font-semibold text-stone-700 dark:text-stone-200">双方都点确认</strong>
        后才会建立互信关系。
      </p>

      <div className="mt-3 flex items-start gap-2 rounded-lg bg-stone-50 px-3 py-2 dark:bg-stone-950/60">
        <ShieldAlert className="mt-0.5 h-3.5 w-3.5 shrink-0 text-stone-400" aria-hidden />
        <span className="selectable font-mono text-[11px] leading-4 break-all text-stone-500 dark:text-stone-400">
          {session.targetDevice.publicKeyFingerprint}
        </span>
      </div>

      <p
        className={`mt-3 text-center text-xs font-medium tabular-nums ${
          urgent ? "text-rose-600 dark:text-rose-400" : "text-stone-500 dark:text-stone-400"
        }`}
        data-testid="pair-countdown"
        data-urgent={urgent}
      >
        剩余 {remaining} 秒后自动作废
      </p>

      <div className="mt-4 grid grid-cols-2 gap-2">
        <button
          type="button"
          onClick={() => onConfirm(false)}
          className="inline-flex h-10 items-center justify-center rounded-lg border border-rose-200 bg-white px-4 text-sm font-medium text-rose-600 transition-colors hover:bg-rose-50 dark:border-rose-500/30 dark:bg-transparent dark:text-rose-400 dark:hover:bg-rose-500/10"
        >
          数字不匹配 (拒绝)
        </button>
        <button
          type="button"
          onClick={() => onConfirm(true)}
          className={buttonClass("primary", "lg")}
        >
          完全一致 (确认配对)
        </button>
      </div>
    </Dialog>
  );
}
