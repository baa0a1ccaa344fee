// The page's shared looks: buttons, rows of choices, chips and cards, the same in every panel
// and dialog. Whole class names, so the style sheet generator sees each one.

export type ButtonVariant =
  | "primary"
  | "danger"
  | "secondary"
  | "warning"
  | "removal"
  | "confirm"
  | "done"
  | "dark";
export type ButtonSize = "sm" | "md" | "lg" | "icon-sm" | "icon-md";

const BASE =
  "inline-flex shrink-0 items-center justify-center gap-1.5 rounded-lg font-medium transition-colors disabled:cursor-not-allowed disabled:opacity-50";

const VARIANTS: Record<ButtonVariant, string> = {
  primary: "bg-emerald-600 text-white shadow-xs enabled:hover:bg-emerald-700",
  danger: "bg-rose-600 text-white shadow-xs enabled:hover:bg-rose-700",
  secondary:
    "border border-stone-200 bg-white text-stone-700 enabled:hover:bg-stone-50 dark:border-stone-700 dark:bg-stone-800 dark:text-stone-200 dark:enabled:hover:bg-stone-700",
  warning:
    "border border-amber-200 bg-amber-50 text-amber-800 enabled:hover:bg-amber-100 dark:border-amber-500/30 dark:bg-amber-500/10 dark:text-amber-300 dark:enabled:hover:bg-amber-500/20",
  // Quiet until the pointer is on it: then it shows that it takes something away.
  removal:
    "border border-stone-200 bg-white text-stone-600 enabled:hover:border-rose-200 enabled:hover:bg-rose-50 enabled:hover:text-rose-600 dark:border-stone-700 dark:bg-stone-800 dark:text-stone-300 dark:enabled:hover:border-rose-500/30 dark:enabled:hover:bg-rose-500/10 dark:enabled:hover:text-rose-400",
  // The same, turning emerald: it moves something forward.
  confirm:
    "border border-stone-200 bg-white text-stone-600 enabled:hover:border-emerald-200 enabled:hover:bg-emerald-50 enabled:hover:text-emerald-700 dark:border-stone-700 dark:bg-stone-800 dark:text-stone-300 dark:enabled:hover:border-emerald-500/30 dark:enabled:hover:bg-emerald-500/10 dark:enabled:hover:text-emerald-300",
  // A finished action, shown for a moment (a copied path).
  done: "border border-emerald-200 bg-emerald-50 text-emerald-700 dark:border-emerald-500/30 dark:bg-emerald-500/10 dark:text-emerald-300",
  dark: "bg-stone-900 text-white enabled:hover:bg-stone-700 dark:bg-stone-100 dark:text-stone-900 dark:enabled:hover:bg-white",
};

const SIZES: Record<ButtonSize, string> = {
  sm: "h-7 px-2.5 text-xs",
  md: "h-9 px-3.5 text-sm",
  lg: "h-10 px-4 text-sm",
  "icon-sm": "h-8 w-8",
  "icon-md": "h-9 w-9",
};

/** Hover looks apply only while the button is enabled. */
export function buttonClass(variant: ButtonVariant, size: ButtonSize = "md"): string {
  return `${BASE} ${VARIANTS[variant]} ${SIZES[size]}`;
}

/** One option of a row of choices (chunk size, conflict policy, duration, protocol filter):
 *  the chosen one is filled emerald. */
export function choiceClass(chosen: boolean): string {
  return `inline-flex h-8 items-center rounded-lg border px-3 text-xs font-medium transition-colors disabled:cursor-not-allowed disabled:opacity-50 ${
    chosen
      ? "border-emerald-600 bg-emerald-600 text-white shadow-xs"
      : "border-stone-200 bg-white text-stone-600 enabled:hover:border-emerald-300 enabled:hover:text-emerald-700 dark:border-stone-700 dark:bg-stone-800 dark:text-stone-300 dark:enabled:hover:border-emerald-500/50 dark:enabled:hover:text-emerald-300"
  }`;
}

export type Tone = "emerald" | "amber" | "rose" | "stone" | "purple" | "blue";

/** A chip, badge or note box: a light background, a darker text and a border of one colour
 *  family, in both themes. */
export const toneClass: Record<Tone, string> = {
  emerald:
    "border-emerald-200 bg-emerald-50 text-emerald-700 dark:border-emerald-500/30 dark:bg-emerald-500/15 dark:text-emerald-300",
  amber: "border-amber-200 bg-amber-50 text-amber-800 dark:border-amber-500/30 dark:bg-amber-500/15 dark:text-amber-300",
  rose: "border-rose-200 bg-rose-50 text-rose-700 dark:border-rose-500/30 dark:bg-rose-500/15 dark:text-rose-300",
  stone: "border-stone-200 bg-stone-100 text-stone-600 dark:border-stone-700 dark:bg-stone-800 dark:text-stone-300",
  purple:
    "border-purple-200 bg-purple-50 text-purple-700 dark:border-purple-500/30 dark:bg-purple-500/15 dark:text-purple-300",
  blue: "border-blue-200 bg-blue-50 text-blue-700 dark:border-blue-500/30 dark:bg-blue-500/15 dark:text-blue-300",
};

/** The white card every panel is built from. */
export const cardClass =
  "rounded-2xl border border-stone-200 bg-white shadow-xs dark:border-stone-800 dark:bg-stone-900";

/** Text fields and drop-down lists; the caller gives the size. */
export const fieldClass =
  "rounded-lg border border-stone-300 bg-white text-sm text-stone-900 outline-none transition placeholder:text-stone-400 focus:border-emerald-500 focus:ring-2 focus:ring-emerald-500/20 disabled:cursor-not-allowed disabled:opacity-60 dark:border-stone-700 dark:bg-stone-950 dark:text-stone-100 dark:placeholder:text-stone-600";

/** Headings of a panel's cards and lists. */
export const titleClass = "text-base font-semibold text-stone-800 dark:text-stone-100";

/** The label in front of a control or a row of choices. */
export const labelClass = "text-sm font-medium text-stone-600 dark:text-stone-300";
