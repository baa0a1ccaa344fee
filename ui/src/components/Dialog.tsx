import { useEffect, useId, useRef, type ReactNode } from "react";
import { X, type LucideIcon } from "lucide-react";

// Whole class names, so the style sheet generator sees each one.
const WIDTHS = { md: "max-w-md", xl: "max-w-xl", "2xl": "max-w-2xl" } as const;
const HEIGHTS = { "85": "max-h-[85vh]", "88": "max-h-[88vh]", "90": "max-h-[90vh]" } as const;

export interface DialogFrameProps {
  /** Id of the element that names the dialog. */
  labelledBy: string;
  width: keyof typeof WIDTHS;
  /** Highest share of the window the card may take, in percent. */
  maxHeight?: keyof typeof HEIGHTS;
  /** A click on the darkened window beside the card; without it that click does nothing. */
  onBackdrop?: () => void;
  children: ReactNode;
}

/** A card over the darkened, slightly blurred window. */
export function DialogFrame({
  labelledBy,
  width,
  maxHeight = "90",
  onBackdrop,
  children,
}: DialogFrameProps) {
  const cardRef = useRef<HTMLDivElement>(null);
  // A click counts only when it also began on the backdrop: selecting text in the card and
  // letting go beside it must not close the dialog.
  const pressedBackdropRef = useRef(false);

  useEffect(() => {
    // Keyboard users land inside the dialog rather than on the page behind it; a field that
    // focused itself keeps the focus.
    const card = cardRef.current;
    if (card && !card.contains(document.activeElement)) card.focus();
  }, []);

  return (
    <div
      data-testid="dialog-backdrop"
      className="fixed inset-0 z-50 flex items-center justify-center bg-stone-950/50 p-4 backdrop-blur-[2px]"
      onMouseDown={(e) => {
        pressedBackdropRef.current = e.target === e.currentTarget;
      }}
      onClick={
        onBackdrop &&
        ((e) => {
          if (e.target === e.currentTarget && pressedBackdropRef.current) onBackdrop();
        })
      }
    >
      <div
        ref={cardRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        tabIndex={-1}
        className={`flex w-full flex-col overflow-hidden rounded-2xl border border-stone-200 bg-white text-stone-800 shadow-2xl outline-none dark:border-stone-800 dark:bg-stone-900 dark:text-stone-100 ${WIDTHS[width]} ${HEIGHTS[maxHeight]}`}
      >
        {children}
      </div>
    </div>
  );
}

export interface DialogProps extends Omit<DialogFrameProps, "labelledBy"> {
  title: ReactNode;
  icon: ReactNode;
  /** The close button at the top right. */
  onClose: () => void;
  closeIcon?: LucideIcon;
  /** Accessible name of the close button. */
  closeLabel?: string;
  /** Tooltip of the close button; the accessible name when not given. */
  closeTitle?: string;
  /** Buttons along the bottom edge, right-aligned. */
  footer?: ReactNode;
  bodyClassName?: string;
}

/** A dialog with a title bar and a close button; its middle scrolls when the window is short. */
export function Dialog({
  title,
  icon,
  onClose,
  closeIcon: CloseIcon = X,
  closeLabel = "关闭",
  closeTitle,
  footer,
  bodyClassName = "",
  children,
  ...frame
}: DialogProps) {
  const titleId = useId();
  return (
    <DialogFrame labelledBy={titleId} {...frame}>
      <div className="flex shrink-0 items-center justify-between gap-3 border-b border-stone-100 px-5 py-4 dark:border-stone-800">
        <h2 id={titleId} className="flex min-w-0 items-center gap-2 text-[15px] font-semibold">
          {icon}
          <span className="min-w-0 break-words">{title}</span>
        </h2>
        <button
          type="button"
          onClick={onClose}
          aria-label={closeLabel}
          title={closeTitle ?? closeLabel}
          className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg text-stone-400 transition-colors hover:bg-stone-100 hover:text-stone-700 dark:hover:bg-stone-800 dark:hover:text-stone-200"
        >
          <CloseIcon className="h-5 w-5" aria-hidden />
        </button>
      </div>
      <div className={`min-h-0 flex-1 overflow-y-auto px-5 py-4 ${bodyClassName}`}>{children}</div>
      {footer !== undefined && (
        <div className="flex shrink-0 justify-end gap-2 border-t border-stone-100 px-5 py-3 dark:border-stone-800">
          {footer}
        </div>
      )}
    </DialogFrame>
  );
}
