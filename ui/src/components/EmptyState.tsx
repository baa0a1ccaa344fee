import type { ReactNode } from "react";
import type { LucideIcon } from "lucide-react";

export interface EmptyStateProps {
  icon: LucideIcon;
  /** Extra classes of the icon, such as an animation. */
  iconClassName?: string;
  title: string;
  text: string;
  /** An action below the text. */
  children?: ReactNode;
}

/** What a card shows while it has nothing to show: an icon in a tile, a title and a hint. */
export function EmptyState({ icon: Icon, iconClassName = "", title, text, children }: EmptyStateProps) {
  return (
    <div className="flex flex-col items-center text-center">
      <div className="flex h-14 w-14 items-center justify-center rounded-2xl bg-emerald-50 text-emerald-500 dark:bg-emerald-500/10 dark:text-emerald-400">
        <Icon className={`h-7 w-7 ${iconClassName}`} aria-hidden />
      </div>
      <h3 className="mt-3 text-sm font-semibold text-stone-700 dark:text-stone-200">{title}</h3>
      <p className="mt-1.5 max-w-md text-xs leading-5 text-stone-500 dark:text-stone-400">{text}</p>
      {children}
    </div>
  );
}
