import { fireEvent } from "@testing-library/react";
import { vi } from "vitest";

/** jsdom lays nothing out: gives every drawn list row (an element with `data-index`) a height,
 *  so a long list draws only the rows of a 768 px window. Undone by vi.restoreAllMocks(). */
export function layOutRows(rowHeight: number) {
  vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.hasAttribute("data-index") ? rowHeight : 0;
  });
}

export function scrollWindowTo(y: number) {
  Object.defineProperty(window, "scrollY", { value: y, configurable: true });
  window.dispatchEvent(new Event("scroll"));
}

export function scrollBoxTo(box: Element, y: number) {
  Object.defineProperty(box, "scrollTop", { value: y, configurable: true });
  fireEvent.scroll(box);
}

/** A window at the widest breakpoint, where the peer grid shows three cards to a row.
 *  Undone by vi.unstubAllGlobals(). */
export function wideWindow() {
  vi.stubGlobal("matchMedia", (query: string) => ({
    matches: query === "(min-width: 64rem)",
    addEventListener: () => {},
    removeEventListener: () => {},
  }));
}
