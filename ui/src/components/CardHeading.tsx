import type { ReactNode } from "react";
import type { LucideIcon } from "lucide-react";
import { titleClass } from "./looks";

export interface CardHeadingProps {
  icon: LucideIcon;
  title: string;
  description: string;
  /** Controls at the right; they wrap below the title when the card is narrow. */
  children?: ReactNode;
}

/** The head of a panel's main card: icon, title and one line about it. */
export function CardHeading({ icon: Icon, title, description, children }: CardHeadingProps) {
  return (
    <div className="flex flex-wrap items-start justify-between gap-x-6 gap-y-3">
      <div className="min-w-0 flex-1">
        <h2 className={`flex items-center gap-2 ${titleClass}`}>
          <Icon className="h-5 w-5 shrink-0 text-emerald-600 dark:text-emerald-400" aria-hidden />
          {title}
        </h2>
        <p className="mt-1 text-xs leading-5 text-stone-500 dark:text-stone-400">{description}</p>
      </div>
      {children !== undefined && <div className="flex min-w-0 shrink-0 items-center gap-3">{children}</div>}
    </div>
  );
}
