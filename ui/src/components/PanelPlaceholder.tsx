import type { LucideIcon } from "lucide-react";

/** Stand-in body of a tab whose panel is not built yet. */
export function PanelPlaceholder({ icon: Icon, title, hint }: { icon: LucideIcon; title: string; hint: string }) {
  return (
    <section className="flex min-h-[420px] flex-col items-center justify-center gap-3 rounded-2xl border border-dashed border-stone-300 bg-white/60 p-10 text-center dark:border-stone-700 dark:bg-stone-900/60">
      <Icon className="h-10 w-10 text-stone-400 dark:text-stone-500" />
      <h2 className="text-lg font-semibold text-stone-800 dark:text-stone-100">{title}</h2>
      <p className="max-w-md text-sm text-stone-500 dark:text-stone-400">{hint}</p>
    </section>
  );
}
