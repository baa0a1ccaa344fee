import { useEffect, useId, useRef, type ReactNode } from "react";
import { CircleX } from "lucide-react";

export interface ModalProps {
  title: ReactNode;
  icon: ReactNode;
  /** Close button; the backdrop and Escape do not close these dialogs. */
  onClose: () => void;
  closeLabel?: string;
  children: ReactNode;
}

/** The frame both discovery dialogs share: a card over the darkened, slightly blurred window. */
export function Modal({ title, icon, onClose, closeLabel = "关闭", children }: ModalProps) {
  const titleId = useId();
  const cardRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    // Keyboard users land inside the dialog rather than on the page behind it.
    const card = cardRef.current;
    if (card && !card.contains(document.activeElement)) card.focus();
  }, []);

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-stone-950/50 p-4 backdrop-blur-[2px]">
      <div
        ref={cardRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className="max-h-[90vh] w-full max-w-md overflow-y-auto rounded-2xl border border-stone-200 bg-white text-stone-800 shadow-2xl outline-none dark:border-stone-800 dark:bg-stone-900 dark:text-stone-100"
      >
        <div className="flex items-center justify-between gap-3 border-b border-stone-100 px-5 py-4 dark:border-stone-800">
          <h2 id={titleId} className="flex min-w-0 items-center gap-2 text-[15px] font-semibold">
            {icon}
            <span className="min-w-0">{title}</span>
          </h2>
          <button
            type="button"
            onClick={onClose}
            aria-label={closeLabel}
            title={closeLabel}
            className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg text-stone-400 transition-colors hover:bg-stone-100 hover:text-stone-700 dark:hover:bg-stone-800 dark:hover:text-stone-200"
          >
            <CircleX className="h-5 w-5" />
          </button>
        </div>
        <div className="px-5 py-4">{children}</div>
      </div>
    </div>
  );
}
