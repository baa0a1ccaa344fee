import type { ReactElement } from "react";
import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ChatPanel } from "../panels/chat/ChatPanel";
import { DiscoveryPanel } from "../panels/discovery/DiscoveryPanel";
import { ReceivePanel } from "../panels/receive/ReceivePanel";
import { TransferPanel } from "../panels/transfer/TransferPanel";
import { config, device, receivedFile, selfDevice, task } from "../test/fixtures";
import { layOutRows, scrollBoxTo, scrollWindowTo, wideWindow } from "../test/layout";

const noop = () => {};
/** Beyond the end of any list here. */
const FAR = 1_000_000;
const names = (n: number, prefix: string) => Array.from({ length: n }, (_, i) => `${prefix}-${String(i).padStart(4, "0")}`);
const peers = (n: number) => names(n, "节点").map((name, i) => device({ id: `cv-peer-${i}`, name, ip: `10.0.${i >> 8}.${i & 255}` }));
const textsOf = (selector: string) => [...document.querySelectorAll(selector)].map((el) => el.textContent ?? "");

interface ListCase {
  list: string;
  count: number;
  rowHeight: number;
  element: () => ReactElement;
  /** Items a row holds (peer cards at the widest breakpoint); one when unset. */
  perRow?: number;
  /** The name each drawn item shows, in order. */
  drawn: () => string[];
  scrollToEnd: () => void;
}

const cases: ListCase[] = [
  {
    list: "received files",
    count: 500,
    rowHeight: 45,
    element: () => (
      <ReceivePanel
        config={config()}
        receivedFiles={names(500, "文件").map((fileName, i) => receivedFile({ fileId: `r-${i}`, fileName }))}
        onUpdateConfig={noop}
        onRefreshList={noop}
        onDeleteRecord={noop}
        onError={noop}
      />
    ),
    drawn: () => textsOf("tbody tr td:first-child span[title]"),
    scrollToEnd: () => scrollWindowTo(FAR),
  },
  {
    list: "transfer tasks",
    count: 200,
    rowHeight: 122,
    element: () => (
      <TransferPanel
        selfDevice={selfDevice()}
        devices={[selfDevice()]}
        tasks={names(200, "待确认").map((fileName, i) => task({ fileId: `t-${i}`, fileName, status: "pending", direction: "download" }))}
        preferredTargetId={null}
        chunkSizeBytes={2097152}
        onChangeChunkSize={noop}
        onSimulateDisconnect={noop}
        onDeleteTask={noop}
        onClearFinished={noop}
        onError={noop}
      />
    ),
    drawn: () => textsOf("li span.truncate.font-semibold"),
    scrollToEnd: () => scrollWindowTo(FAR),
  },
  // jsdom matches no media query: one card per row unless a wide window is stubbed.
  ...[1, 3].map((perRow) => ({
    list: `peer cards, ${perRow} to a row`,
    count: 1000,
    rowHeight: 250,
    perRow,
    element: () => (
      <DiscoveryPanel
        selfDevice={selfDevice()}
        devices={[selfDevice(), ...peers(1000)]}
        isScanning={false}
        pairPrompt={null}
        onRefreshProbe={noop}
        onAddManualIp={() => Promise.resolve()}
        onRemoveManual={noop}
        onInitiatePair={noop}
        onUntrust={noop}
        onSelectSendFile={noop}
        onSelectChat={noop}
        onConfirmPair={noop}
        onDismissPair={noop}
      />
    ),
    drawn: () => [...document.querySelectorAll("article")].map((a) => a.getAttribute("aria-label") ?? ""),
    scrollToEnd: () => scrollWindowTo(FAR),
  })),
  {
    list: "chat peers",
    count: 1000,
    rowHeight: 56,
    element: () => (
      <ChatPanel
        selfDevice={selfDevice()}
        devices={[selfDevice(), ...peers(1000)]}
        peer={null}
        messages={[]}
        receivedFiles={[]}
        tasks={[]}
        typingPeerId={null}
        chunkSizeBytes={2097152}
        onSelectPeer={noop}
        onClearHistory={noop}
        onSent={noop}
        onError={noop}
      />
    ),
    drawn: () => textsOf("aside li span.truncate.font-medium"),
    scrollToEnd: () => scrollBoxTo(document.querySelector("aside ul")!.parentElement!, FAR),
  },
];

describe("long lists", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    scrollWindowTo(0);
  });

  it.each(cases)("$list: draw the rows of a 768 px view in order, and the last ones at the end", (c) => {
    const perRow = c.perRow ?? 1;
    if (perRow === 3) wideWindow();
    layOutRows(c.rowHeight);
    render(c.element());
    const top = c.drawn();
    expect(top[0]).toMatch(/-0000$/);
    expect(top.length).toBeGreaterThan(perRow);
    expect(top.length).toBeLessThanOrEqual((Math.ceil(768 / c.rowHeight) + 2 * 6 + 1) * perRow);
    expect(top).toEqual([...top].sort());

    act(() => c.scrollToEnd());
    const end = c.drawn();
    expect(end.at(-1)).toMatch(new RegExp(`-${String(c.count - 1).padStart(4, "0")}$`));
    expect(end).not.toContain(top[0]);
    expect(end).toEqual([...end].sort());
  });
});
