import { CircleAlert, CircleCheck, Info, X } from "lucide-react";

export interface Toast {
  id: number;
  level: string;
  message: string;
}

export function ToastStack({ toasts, onClose }: { toasts: Toast[]; onClose: (id: number) => void }) {
  return (
    <div className="pointer-events-none fixed right-5 bottom-5 z-[100] flex w-80 flex-col gap-2" aria-live="polite">
      {toasts.map((t) => {
        const look =
          t.level === "error"
            ? "border-rose-200 bg-rose-50 text-rose-800 dark:border-rose-500/30 dark:bg-rose-950 dark:text-rose-200"
            : t.level === "success"
              ? "border-emerald-200 bg-emerald-50 text-emerald-800 dark:border-emerald-500/30 dark:bg-emerald-950 dark:text-emerald-200"
              : "border-stone-200 bg-white text-stone-700 dark:border-stone-700 dark:bg-stone-800 dark:text-stone-200";
        const Icon = t.level === "error" ? CircleAlert : t.level === "success" ? CircleCheck : Info;
        return (
          <div
            key={t.id}
            role={t.level === "error" ? "alert" : "status"}
            className={`pointer-events-auto flex items-start gap-2.5 rounded-xl border px-3.5 py-3 text-sm shadow-lg ${look}`}
          >
            <Icon className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
            <p className="selectable min-w-0 flex-1 break-words whitespace-pre-wrap">{t.message}</p>
            <button
              type="button"
              onClick={() => onClose(t.id)}
              aria-label="关闭提示"
              className="-mr-1 flex h-5 w-5 shrink-0 items-center justify-center rounded opacity-60 transition-opacity hover:opacity-100"
            >
              <X className="h-3.5 w-3.5" />
            </button>
          </div>
        );
      })}
    </div>
  );
}
