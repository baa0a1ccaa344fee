import { StrictMode } from "react";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../../App";
import type { ProtocolLogEntry } from "../../api/types";
import { createFakeBridge } from "../../test/fakeBridge";
import { logEntry, startupAnswers } from "../../test/fixtures";
import { layOutRows, scrollBoxTo } from "../../test/layout";
import { InspectorPanel } from "./InspectorPanel";

// Generous: the suite shares a loaded machine, and these walk whole dialogs.
vi.setConfig({ testTimeout: 30_000 });

const XSS = "<img src=x onerror=alert(1)>";

function renderPanel(logs: ProtocolLogEntry[]) {
  const onClearLogs = vi.fn();
  const view = render(
    <StrictMode>
      <InspectorPanel logs={logs} onClearLogs={onClearLogs} />
    </StrictMode>,
  );
  const rerender = (next: ProtocolLogEntry[]) =>
    view.rerender(
      <StrictMode>
        <InspectorPanel logs={next} onClearLogs={onClearLogs} />
      </StrictMode>,
    );
  return { onClearLogs, rerender };
}

/** Body rows of the table as their cells' texts; the "no entries" row counts as none.
 *  (Plain selectors: role queries over 200 rows are too slow for jsdom.) */
function rows() {
  return [...document.querySelectorAll("tbody tr")]
    .map((r) => [...r.querySelectorAll("td")].map((c) => c.textContent))
    .filter((cells) => cells.length > 1);
}

const count = () => screen.getByTestId("log-count").textContent;

/** n entries, newest first: the summary of entry k is "帧 k". */
function entries(n: number, over: (k: number) => Partial<ProtocolLogEntry> = () => ({})) {
  return Array.from({ length: n }, (_, i) => {
    const k = n - i;
    return logEntry({ id: `log-${k}`, summary: `帧 ${k}`, ...over(k) });
  });
}

describe("table", () => {
  afterEach(() => vi.restoreAllMocks());

  it("holds at most 200 of the matching rows, the newest, draws those in view, and the count shows them all", () => {
    layOutRows(37);
    // 350 HTTP entries among 400.
    const logs = entries(400, (k) => ({ protocol: k % 8 < 7 ? "HTTP" : "UDP" }));
    const matching = logs.filter((e) => e.protocol === "HTTP");
    expect(matching).toHaveLength(350);
    const { rerender } = renderPanel(logs);
    expect(count()).toBe("400 / 400 条");
    expect(rows()[0][6]).toBe(logs[0].summary);
    // A 768 px view of 37 px rows, and a few beyond it.
    expect(rows().length).toBeGreaterThan(20);
    expect(rows().length).toBeLessThan(40);

    fireEvent.click(screen.getByText("HTTP", { selector: "button" }));
    expect(count()).toBe("350 / 400 条");
    expect(rows()[0][6]).toBe(matching[0].summary);
    // The table holds 200 rows: at its end the 200th matching entry, and nothing after it.
    const box = document.querySelector("tbody")!.closest("div")!;
    act(() => scrollBoxTo(box, 200 * 37));
    const end = rows().map((r) => r[6]);
    expect(end[end.length - 1]).toBe(matching[199].summary);
    expect(end).not.toContain(matching[200].summary);
    expect(end).not.toContain(matching[0].summary);

    // A new matching entry takes the top row and the oldest held row leaves.
    rerender([logEntry({ id: "log-new", protocol: "HTTP", summary: "最新的帧" }), ...logs]);
    expect(count()).toBe("351 / 401 条");
    expect(rows().map((r) => r[6]).at(-1)).toBe(matching[198].summary);
    act(() => scrollBoxTo(box, 0));
    expect(rows()[0][6]).toBe("最新的帧");
  });

  it("shows an empty log and a search without matches as one row across the table", async () => {
    const user = userEvent.setup({ delay: null });
    const { rerender } = renderPanel([]);
    expect(count()).toBe("0 / 0 条");
    expect(screen.getByRole("cell", { name: "暂无符合条件的协议通信报文" })).toHaveAttribute("colspan", "9");

    rerender([logEntry({ action: "PROBE_REPLY" })]);
    await user.type(screen.getByRole("searchbox"), " probe");
    expect(count()).toBe("0 / 1 条");
    expect(screen.getByText("暂无符合条件的协议通信报文")).toBeInTheDocument();
    await user.clear(screen.getByRole("searchbox"));
    await user.type(screen.getByRole("searchbox"), "probe");
    expect(count()).toBe("1 / 1 条");
  });

  it("filters by protocol button and searches summary, endpoints and action together", async () => {
    const user = userEvent.setup({ delay: null });
    renderPanel([
      logEntry({ id: "a", protocol: "WSS", direction: "IN", action: "WS_CONNECT", summary: "聊天通道已建立" }),
      logEntry({ id: "b", protocol: "HTTP", action: "SEND_REQUEST", toEndpoint: "192.168.1.20:53317", summary: "发送请求" }),
      logEntry({ id: "c", protocol: "FAULT", action: "SIMULATE_OFFLINE", summary: "模拟断网 2.5 秒", status: "ERROR" }),
      logEntry({ id: "d", protocol: "UDP", fromEndpoint: "192.168.1.20:53317", summary: "心跳" }),
    ]);
    const actions = () => rows().map((r) => r[5]);

    await user.click(screen.getByRole("button", { name: "WSS" }));
    expect(actions()).toEqual(["WS_CONNECT"]);
    expect(screen.getByRole("button", { name: "WSS" })).toHaveAttribute("aria-pressed", "true");
    await user.click(screen.getByRole("button", { name: "FAULT" }));
    expect(actions()).toEqual(["SIMULATE_OFFLINE"]);

    await user.click(screen.getByRole("button", { name: "ALL" }));
    await user.type(screen.getByRole("searchbox"), "192.168.1.20");
    expect(actions()).toEqual(["SEND_REQUEST", "ANNOUNCE"]);
    await user.clear(screen.getByRole("searchbox"));
    await user.type(screen.getByRole("searchbox"), "ERROR");
    expect(actions()).toEqual([]);
    expect(screen.getByText("暂无符合条件的协议通信报文")).toBeInTheDocument();
  });

  it("shows direction and every network text as plain text", () => {
    renderPanel([
      logEntry({ id: "i", direction: "IN", summary: XSS, fromEndpoint: XSS, action: XSS }),
      logEntry({ id: "o", direction: "OUT" }),
    ]);
    const [incoming, outgoing] = rows();
    expect(incoming[2]).toBe("◀ IN");
    expect(outgoing[2]).toBe("OUT ▶");
    expect(incoming[3]).toBe(XSS);
    expect(incoming[5]).toBe(XSS);
    expect(incoming[6]).toBe(XSS);
    expect(document.querySelector("img")).toBeNull();
  });

  it("clears through its callback at once, without confirmation", () => {
    const { onClearLogs } = renderPanel(entries(3));
    fireEvent.click(screen.getByRole("button", { name: "清空协议日志" }));
    expect(onClearLogs).toHaveBeenCalledTimes(1);
  });
});

describe("detail dialog", () => {
  const entry = logEntry({
    id: "x",
    protocol: "HTTP",
    direction: "IN",
    action: "SEND_REQUEST",
    fromEndpoint: "192.168.1.20:53317",
    toEndpoint: "192.168.1.10:53317",
    summary: `收到文件请求 ${XSS}`,
    status: "PENDING",
    details: '{"fileName":"季度报告.pdf","fileSize":5242880}',
  });

  it("opens on a row click and closes only by its buttons", () => {
    const { rerender } = renderPanel([entry]);
    fireEvent.click(screen.getByText("SEND_REQUEST"));
    const dialog = screen.getByRole("dialog", { name: "报文元数据解析 · [HTTP] SEND_REQUEST" });
    const d = within(dialog);
    expect(d.getByText("192.168.1.20:53317")).toBeInTheDocument();
    expect(d.getByText("PENDING").className).toContain("text-amber-600");
    expect(d.getByText(`收到文件请求 ${XSS}`)).toBeInTheDocument();
    expect(d.getByTestId("log-payload").textContent).toBe(
      '{\n  "fileName": "季度报告.pdf",\n  "fileSize": 5242880\n}',
    );
    expect(document.querySelector("img")).toBeNull();

    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.mouseDown(dialog.parentElement!);
    fireEvent.click(dialog.parentElement!);
    expect(screen.getByRole("dialog")).toBeInTheDocument();

    // The dialog keeps its entry after the entry has left the log.
    rerender([]);
    expect(screen.getByRole("dialog")).toHaveTextContent("SEND_REQUEST");
    fireEvent.click(d.getByRole("button", { name: "关闭" }));
    expect(screen.queryByRole("dialog")).toBeNull();

    rerender([entry]);
    fireEvent.click(screen.getByRole("button", { name: "查看 ➔" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "关闭详情" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    ["{}", null],
    ["", null],
    ["连接被对端重置", "连接被对端重置"],
  ])("details %j show as %j", (details, shown) => {
    renderPanel([logEntry({ details })]);
    fireEvent.click(screen.getByRole("button", { name: "查看 ➔" }));
    const d = within(screen.getByRole("dialog"));
    if (shown === null) {
      expect(d.queryByText("结构化 Payload 详情:")).toBeNull();
    } else {
      expect(d.getByText("结构化 Payload 详情:")).toBeInTheDocument();
      expect(d.getByTestId("log-payload").textContent).toBe(shown);
    }
  });
});

describe("inside the App", () => {
  it("starts afresh each time the tab opens, follows new entries and empties on clear even when the command fails", async () => {
    const fake = createFakeBridge(startupAnswers({ get_protocol_logs: entries(2) }));
    fake.fail("clear_protocol_logs", "数据库忙");
    fake.install();
    const user = userEvent.setup({ delay: null });
    render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    await user.click(await screen.findByRole("button", { name: "协议监控" }, { timeout: 10_000 }));
    expect(count()).toBe("2 / 2 条");

    await user.click(screen.getByRole("button", { name: "UDP" }));
    await user.type(screen.getByRole("searchbox"), "帧 2");
    expect(count()).toBe("1 / 2 条");
    await user.click(screen.getByRole("button", { name: "设备发现" }));
    await user.click(screen.getByRole("button", { name: "协议监控" }));
    expect(screen.getByRole("searchbox")).toHaveValue("");
    expect(screen.getByRole("button", { name: "ALL" })).toHaveAttribute("aria-pressed", "true");

    act(() => fake.emit("protocol-log", logEntry({ id: "live", protocol: "WSS", summary: "实时帧" })));
    expect(rows()[0][6]).toBe("实时帧");

    await user.click(screen.getByRole("button", { name: "清空协议日志" }));
    expect(fake.callsOf("clear_protocol_logs")).toHaveLength(1);
    expect(count()).toBe("0 / 0 条");
    expect(screen.getByText("暂无符合条件的协议通信报文")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
