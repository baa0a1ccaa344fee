import { useCallback, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import {
  observeElementRect,
  useVirtualizer,
  useWindowVirtualizer,
  type VirtualItem,
  type Virtualizer,
} from "@tanstack/react-virtual";

/** Rows drawn beyond each edge of the view, so a fast scroll does not show blank space. */
const OVERSCAN = 6;

/** The rows to draw of a long list, and the room the others take above and below them.
 *  Rows stay in the normal flow (table rows included): the list is padded, not positioned. */
export interface RowWindow {
  items: VirtualItem[];
  /** Height the rows above the drawn ones would take. */
  before: number;
  /** Height the rows below the drawn ones would take. */
  after: number;
  /** Ref for each drawn row, which carries `data-index`: rows are measured as drawn. */
  measure: (element: Element | null) => void;
}

interface RowOptions {
  count: number;
  /** Height of a row before it has been drawn once. */
  estimate: number;
  /** A row's identity, so a row keeps its measured height when the list shifts under it. */
  keyOf: (index: number) => string;
  /** Room between rows that the list's style puts there (a flex gap or margins). */
  gap?: number;
}

const windowRect = () => ({ width: window.innerWidth, height: window.innerHeight });

function rowWindow<S extends Element | Window>(virtualizer: Virtualizer<S, Element>, margin: number): RowWindow {
  const items = virtualizer.getVirtualItems();
  const total = virtualizer.getTotalSize();
  const first = items[0];
  const last = items[items.length - 1];
  return {
    items,
    before: first ? first.start - margin : 0,
    after: last ? Math.max(total - (last.end - margin), 0) : 0,
    measure: virtualizer.measureElement,
  };
}

/** Distance from the top of the page, whatever the page's scroll position. */
function pageTop(element: HTMLElement): number {
  let top = 0;
  for (let e: HTMLElement | null = element; e !== null; e = e.offsetParent as HTMLElement | null) top += e.offsetTop;
  return top;
}

/** A list that scrolls with the page. `listRef` goes on the element that holds the rows. */
export function useWindowRows<E extends HTMLElement>({ count, estimate, keyOf, gap = 0 }: RowOptions): RowWindow & {
  listRef: RefObject<E | null>;
} {
  const listRef = useRef<E | null>(null);
  // Where the list starts on the page: what is above it can change height at any render.
  const [margin, setMargin] = useState(0);
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const top = pageTop(list);
    if (top !== margin) setMargin(top);
  });
  const virtualizer = useWindowVirtualizer<Element>({
    count,
    estimateSize: () => estimate,
    getItemKey: keyOf,
    overscan: OVERSCAN,
    gap,
    scrollMargin: margin,
    initialRect: windowRect(),
  });
  return { listRef, ...rowWindow(virtualizer, margin) };
}

interface BoxRowOptions extends RowOptions {
  /** Room between the top of the box's content and the list (the box's padding). */
  inset?: number;
  /** Keep a view that shows the end of the list there while the rows in it grow. */
  endAnchored?: boolean;
}

/** A list inside a scrolling box of its own. `boxRef` goes on that box. */
export function useBoxRows<E extends HTMLElement>({
  count,
  estimate,
  keyOf,
  gap = 0,
  inset = 0,
  endAnchored = false,
}: BoxRowOptions): RowWindow & {
  boxRef: RefObject<E | null>;
  /** Scrolls to the end of the box, following rows measured on the way until it is there. */
  scrollToEnd: (behavior: "auto" | "smooth") => void;
} {
  const boxRef = useRef<E | null>(null);
  const virtualizer = useVirtualizer<E, Element>({
    count,
    getScrollElement: () => boxRef.current,
    estimateSize: () => estimate,
    getItemKey: keyOf,
    overscan: OVERSCAN,
    gap,
    scrollMargin: inset,
    anchorTo: endAnchored ? "end" : "start",
    initialRect: windowRect(),
    // A box without a laid-out height yet would draw no row: take it as high as the window.
    observeElementRect: (instance, report) =>
      observeElementRect(instance, (rect) => report(rect.height > 0 ? rect : windowRect())),
  });
  const scrollToEnd = useCallback((behavior: "auto" | "smooth") => virtualizer.scrollToEnd({ behavior }), [virtualizer]);
  return { boxRef, scrollToEnd, ...rowWindow(virtualizer, inset) };
}

/** A table row that holds the room of rows not drawn; none when there is no room to hold. */
export function SpacerRow({ height, columns }: { height: number; columns: number }) {
  if (height <= 0) return null;
  return (
    <tr aria-hidden="true" className="border-0">
      <td colSpan={columns} className="p-0" style={{ height }} />
    </tr>
  );
}

// The style sheet's breakpoints md (48rem) and lg (64rem), widest first.
const GRID_QUERIES: ReadonlyArray<readonly [string, number]> = [
  ["(min-width: 64rem)", 3],
  ["(min-width: 48rem)", 2],
];

function gridColumnsNow(): number {
  if (typeof window.matchMedia !== "function") return 1;
  return GRID_QUERIES.find(([query]) => window.matchMedia(query).matches)?.[1] ?? 1;
}

function onGridColumnsChange(notify: () => void): () => void {
  if (typeof window.matchMedia !== "function") return () => {};
  const lists = GRID_QUERIES.map(([query]) => window.matchMedia(query));
  for (const list of lists) list.addEventListener("change", notify);
  return () => {
    for (const list of lists) list.removeEventListener("change", notify);
  };
}

/** How many columns a `grid-cols-1 md:grid-cols-2 lg:grid-cols-3` grid shows now, so that a
 *  long grid can be drawn row by row. */
export function useGridColumns(): number {
  return useSyncExternalStore(onGridColumnsChange, gridColumnsNow);
}

/** Refs for the cards of a grid drawn as one run of cards, so that a card keeps its element when
 *  it moves to another row. Every card carries its row's `data-index` and the ref for that row: a
 *  card is as high as its row, and one moved to another row gets that row's ref, so it is measured
 *  there. */
export function useRowRefs(measure: RowWindow["measure"]): (row: number) => RowWindow["measure"] {
  return useMemo(() => {
    const refs = new Map<number, RowWindow["measure"]>();
    return (row) => {
      let ref = refs.get(row);
      if (ref === undefined) refs.set(row, (ref = (element) => measure(element)));
      return ref;
    };
  }, [measure]);
}
