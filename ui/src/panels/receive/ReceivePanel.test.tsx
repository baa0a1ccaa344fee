import { StrictMode } from "react";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../../App";
import { createFakeBridge } from "../../test/fakeBridge";
import { config, receivedFile as received, startupAnswers } from "../../test/fixtures";
import { ReceivePanel, type ReceivePanelProps } from "./ReceivePanel";

const report = received();
const gone = received({
  fileId: "r-2",
  fileName: "旧照片.jpg",
  fileSize: 2 * 1048576,
  savedPath: "/home/lin/Downloads/Corvanta/旧照片.jpg",
  exists: false,
});
const anonymous = received({
  fileId: "r-3",
  fileName: "<img src=x onerror=alert(1)>",
  fileSize: 512,
  fromDeviceId: "cv-4f2a",
  fromDeviceName: "",
  savedPath: "/tmp/<img src=x onerror=alert(1)>",
});

function setup(over: Partial<ReceivePanelProps> = {}) {
  const fake = createFakeBridge({ reveal_in_folder: null });
  fake.install();
  const props: ReceivePanelProps = {
    config: config(),
    receivedFiles: [report, gone, anonymous],
    onUpdateConfig: vi.fn(),
    onRefreshList: vi.fn(),
    onDeleteRecord: vi.fn(),
    onError: vi.fn(),
    ...over,
  };
  const view = render(<ReceivePanel {...props} />, { wrapper: StrictMode });
  return { fake, props, view };
}

const row = (name: string) => screen.getByText(name).closest("tr")!;

afterEach(() => {
  vi.useRealTimers();
});

describe("ReceivePanel settings", () => {
  it("chooses the save folder through the one-folder dialog", async () => {
    const { fake, props } = setup();
    const user = userEvent.setup();
    expect(screen.getByTestId("save-path")).toHaveTextContent("/home/lin/Downloads/Corvanta");

    fake.dialogAnswers.push(null, "/mnt/数据/收件箱");
    await user.click(screen.getByRole("button", { name: "浏览…" }));
    expect(fake.dialogs[0]).toMatchObject({ multiple: false, directory: true });
    expect(props.onUpdateConfig).not.toHaveBeenCalled();

    await user.click(screen.getByRole("button", { name: "浏览…" }));
    await waitFor(() => expect(props.onUpdateConfig).toHaveBeenCalledWith({ savePath: "/mnt/数据/收件箱" }));
  });

  it("sends every conflict policy click, the current one too, and the auto-accept box", async () => {
    const { props } = setup({ config: config({ conflictPolicy: "overwrite", autoAcceptTrusted: true }) });
    const user = userEvent.setup();
    const buttons = ["自动重命名", "静默覆盖", "保留两份"].map((name) => screen.getByRole("button", { name }));
    expect(buttons.map((b) => b.getAttribute("aria-pressed"))).toEqual(["false", "true", "false"]);
    expect(buttons.map((b) => b.title)).toEqual(["report.txt → report (1).txt", "直接替换已有同名文件", "同重命名，但会额外提示"]);

    await user.click(buttons[1]);
    await user.click(buttons[2]);
    expect(props.onUpdateConfig).toHaveBeenNthCalledWith(1, { conflictPolicy: "overwrite" });
    expect(props.onUpdateConfig).toHaveBeenNthCalledWith(2, { conflictPolicy: "ask" });

    const box = screen.getByRole("checkbox", { name: "自动接收已配对互信设备发送的文件 (推荐开启)" });
    expect(box).toBeChecked();
    await user.click(box);
    expect(props.onUpdateConfig).toHaveBeenLastCalledWith({ autoAcceptTrusted: false });

    await user.click(screen.getByRole("button", { name: "刷新文件列表" }));
    expect(props.onRefreshList).toHaveBeenCalledTimes(1);
  });

  it("shows the back end's refusal of a save folder and the old folder again", async () => {
    const fake = createFakeBridge(startupAnswers({ get_config: config({ savePath: "/home/lin/Downloads/Corvanta" }) }));
    fake.fail("set_config", "下载目录不可用 (/proc/x): 权限不足");
    fake.install();
    render(<App />, { wrapper: StrictMode });
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: /接收管理/ }));
    fake.dialogAnswers.push("/proc/x");
    await user.click(screen.getByRole("button", { name: "浏览…" }));
    expect(await screen.findByText("下载目录不可用 (/proc/x): 权限不足")).toBeInTheDocument();
    expect(screen.getByTestId("save-path")).toHaveTextContent("/home/lin/Downloads/Corvanta");
    expect(fake.callsOf("set_config")[0]).toMatchObject({ config: { savePath: "/proc/x" } });
  });
});

describe("ReceivePanel history", () => {
  it("shows an empty history", () => {
    setup({ receivedFiles: [] });
    expect(screen.getByText("已接收并保存的文件历史 (0)")).toBeInTheDocument();
    expect(screen.getByText("累计接收: 0 B")).toBeInTheDocument();
    expect(screen.getByText("暂无接收文件。从对端电脑或手机发起发送后，校验通过的文件会出现在这里。")).toBeInTheDocument();
    expect(screen.queryByText(/个文件已不在磁盘上/)).toBeNull();
    expect(screen.queryByRole("table")).toBeNull();
  });

  it("lists entries in six columns with totals, missing files and sender fallback", () => {
    const { view } = setup();
    expect(screen.getAllByRole("columnheader").map((h) => h.textContent)).toEqual([
      "文件名",
      "大小",
      "来源对端",
      "接收时间",
      "保存路径",
      "操作",
    ]);
    expect(screen.getByText("已接收并保存的文件历史 (3)")).toBeInTheDocument();
    expect(screen.getByText("累计接收: 2 MB")).toBeInTheDocument();
    expect(screen.getByText("1 个文件已不在磁盘上")).toBeInTheDocument();

    const present = within(row("季度报告.pdf"));
    expect(present.getByText("1.5 KB")).toBeInTheDocument();
    expect(present.getByText("书房的笔记本")).toHaveAttribute("title", "cv-peer-0001");
    expect(present.getByTestId("file-icon")).toHaveClass("text-emerald-600");
    expect(present.queryByText("已移除")).toBeNull();
    expect(present.getByRole("button", { name: "在文件夹中显示" })).toBeEnabled();

    const missing = within(row("旧照片.jpg"));
    expect(missing.getByText("已移除")).toBeInTheDocument();
    expect(missing.getByTestId("file-icon")).toHaveClass("text-stone-400");
    expect(missing.getByRole("button", { name: "在文件夹中显示" })).toBeDisabled();

    // A sender without a name shows its id; peer texts stay text.
    const unnamed = within(row("<img src=x onerror=alert(1)>"));
    expect(unnamed.getByText("cv-4f2a")).toHaveAttribute("title", "cv-4f2a");
    expect(unnamed.getByText("/tmp/<img src=x onerror=alert(1)>")).toBeInTheDocument();
    expect(view.container.querySelector("img")).toBeNull();
  });

  it("reveals a file and shows the refusal", async () => {
    const { fake, props } = setup();
    const user = userEvent.setup();
    await user.click(within(row("季度报告.pdf")).getByRole("button", { name: "在文件夹中显示" }));
    expect(fake.callsOf("reveal_in_folder")).toEqual([{ path: "/home/lin/Downloads/Corvanta/季度报告.pdf" }]);

    fake.fail("reveal_in_folder", "文件已被移动或删除");
    await user.click(within(row("季度报告.pdf")).getByRole("button", { name: "在文件夹中显示" }));
    await waitFor(() => expect(props.onError).toHaveBeenCalledWith("文件已被移动或删除"));
  });

  it("removes an entry only after confirmation", async () => {
    const { props } = setup();
    const user = userEvent.setup();
    const removeButton = () => within(row("季度报告.pdf")).getByRole("button", { name: "移除记录" });
    expect(removeButton()).toHaveAttribute("title", "从列表中移除记录（文件保留在磁盘上）");

    await user.click(removeButton());
    const dialog = screen.getByRole("dialog", { name: "从列表中移除？" });
    expect(dialog).toHaveTextContent(
      "仅删除这条接收记录，文件本身保留在 /home/lin/Downloads/Corvanta/季度报告.pdf，磁盘上不会有任何改动。",
    );
    await user.click(within(dialog).getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("dialog")).toBeNull();

    // A click inside the dialog keeps it; one beside it closes it.
    await user.click(removeButton());
    await user.click(screen.getByText("从列表中移除？"));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    await user.click(screen.getByTestId("dialog-backdrop"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(props.onDeleteRecord).not.toHaveBeenCalled();

    await user.click(removeButton());
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "移除记录" }));
    expect(props.onDeleteRecord).toHaveBeenCalledExactlyOnceWith("r-1");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("ReceivePanel copy path", () => {
  const copyButton = (name: string) => within(row(name)).getByRole("button", { name: /复制路径|已复制/ });

  async function click(button: HTMLElement) {
    await act(async () => {
      fireEvent.click(button);
    });
  }

  it("reads 已复制 for 1800 ms after a copy", async () => {
    vi.useFakeTimers();
    const { fake } = setup();
    await click(copyButton("季度报告.pdf"));
    expect(fake.clipboard).toEqual(["/home/lin/Downloads/Corvanta/季度报告.pdf"]);
    expect(copyButton("季度报告.pdf")).toHaveTextContent("已复制");
    expect(copyButton("季度报告.pdf")).toHaveAttribute("title", "复制存储路径");
    expect(copyButton("旧照片.jpg")).toHaveTextContent("复制路径");

    act(() => vi.advanceTimersByTime(1799));
    expect(copyButton("季度报告.pdf")).toHaveTextContent("已复制");
    act(() => vi.advanceTimersByTime(1));
    expect(copyButton("季度报告.pdf")).toHaveTextContent("复制路径");
  });

  it("gives a later copy its full 1800 ms", async () => {
    vi.useFakeTimers();
    setup();
    await click(copyButton("季度报告.pdf"));
    act(() => vi.advanceTimersByTime(1000));
    await click(copyButton("旧照片.jpg"));
    expect(copyButton("季度报告.pdf")).toHaveTextContent("复制路径");
    act(() => vi.advanceTimersByTime(1000));
    expect(copyButton("旧照片.jpg")).toHaveTextContent("已复制");
    act(() => vi.advanceTimersByTime(800));
    expect(copyButton("旧照片.jpg")).toHaveTextContent("复制路径");
  });

  it("says so when the clipboard cannot be written", async () => {
    const fake = createFakeBridge();
    Object.defineProperty(window, "corvanta", {
      value: { ...fake.bridge, clipboard: { writeText: () => Promise.reject(new Error("denied")) } },
      configurable: true,
    });
    const props: ReceivePanelProps = {
      config: config(),
      receivedFiles: [report],
      onUpdateConfig: vi.fn(),
      onRefreshList: vi.fn(),
      onDeleteRecord: vi.fn(),
      onError: vi.fn(),
    };
    render(<ReceivePanel {...props} />, { wrapper: StrictMode });
    await click(copyButton("季度报告.pdf"));
    expect(props.onError).toHaveBeenCalledWith("剪贴板不可用，无法复制路径");
    expect(copyButton("季度报告.pdf")).toHaveTextContent("复制路径");
  });
});
