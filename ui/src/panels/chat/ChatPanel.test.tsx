import { StrictMode } from "react";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage, ReceivedFile } from "../../api/types";
import { createFakeBridge } from "../../test/fakeBridge";
import { device, message, SELF_ID, selfDevice } from "../../test/fixtures";
import { layOutRows, scrollBoxTo } from "../../test/layout";
import { ChatPanel, type ChatPanelProps } from "./ChatPanel";

const PEER = device();
const OTHER = device({ id: "cv-peer-0002", name: "客厅的平板", type: "android", ip: "192.168.1.31" });

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function setup(over: Partial<ChatPanelProps> = {}, answers: Record<string, unknown> = {}) {
  const fake = createFakeBridge({ send_typing: null, allow_preview: (a: Record<string, unknown>) => a.path, ...answers });
  fake.install();
  const props: ChatPanelProps = {
    selfDevice: selfDevice(),
    devices: [selfDevice(), PEER, OTHER],
    peer: PEER,
    messages: [],
    receivedFiles: [],
    tasks: [],
    typingPeerId: null,
    chunkSizeBytes: 2 * 1048576,
    onSelectPeer: vi.fn(),
    onClearHistory: vi.fn(),
    onSent: vi.fn(),
    onError: vi.fn(),
    ...over,
  };
  const view = render(
    <StrictMode>
      <ChatPanel {...props} />
    </StrictMode>,
  );
  const rerender = (next: Partial<ChatPanelProps>) => {
    Object.assign(props, next);
    view.rerender(
      <StrictMode>
        <ChatPanel {...props} />
      </StrictMode>,
    );
  };
  return { fake, props, rerender };
}

const input = () => screen.getByRole("textbox");
const sendButton = () => screen.getByRole("button", { name: "发送" });

afterEach(() => {
  vi.useRealTimers();
});

describe("ChatPanel peers and head", () => {
  it("with no other peer, says so and disables every control", () => {
    setup({ devices: [selfDevice()], peer: null });
    expect(screen.getByText("暂无局域网对等节点")).toBeInTheDocument();
    expect(screen.getByText("请选择一个对端设备")).toBeInTheDocument();
    expect(screen.getByText("局域网通道待接入")).toBeInTheDocument();
    expect(input()).toBeDisabled();
    expect(input()).toHaveAttribute("placeholder", "请先在左侧选择一个对端设备");
    expect(screen.getByRole("button", { name: "选择文件直接发送给对端" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "清空会话历史" })).toBeDisabled();
    expect(sendButton()).toBeDisabled();
  });

  it("lists the other peers with presence, marks the open one and opens another on click", async () => {
    const now = Date.now();
    const { props } = setup({
      devices: [selfDevice(), device({ lastSeen: now - 29_000, isTrusted: true }), { ...OTHER, lastSeen: now - 31_000 }],
      peer: device({ isTrusted: true }),
    });
    const buttons = screen.getAllByRole("button", { name: /192\.168/ });
    expect(buttons).toHaveLength(2);
    expect(within(buttons[0]).getByRole("img", { name: "在线" })).toBeInTheDocument();
    expect(within(buttons[0]).getByLabelText("已配对互信")).toBeInTheDocument();
    expect(buttons[0]).toHaveAttribute("aria-current", "true");
    expect(within(buttons[1]).getByRole("img", { name: "离线" })).toBeInTheDocument();
    expect(buttons[1]).not.toHaveAttribute("aria-current");
    expect(screen.getByText("本机端: 工作站-林")).toBeInTheDocument();
    expect(screen.getByText("192.168.1.20:53317")).toBeInTheDocument();
    expect(screen.getByText("已配对互信", { selector: "span" })).toBeInTheDocument();

    await userEvent.click(buttons[1]);
    expect(props.onSelectPeer).toHaveBeenCalledWith(expect.objectContaining({ id: OTHER.id }));
    await userEvent.click(screen.getByRole("button", { name: "清空会话历史" }));
    expect(props.onClearHistory).toHaveBeenCalledTimes(1);
  });

  it("shows names and texts from the network as text", () => {
    const evil = "<img src=x onerror=alert(1)>";
    setup({
      devices: [selfDevice(), device({ name: evil })],
      peer: device({ name: evil }),
      messages: [message({ content: evil })],
      typingPeerId: PEER.id,
    });
    expect(screen.getAllByText(evil)).toHaveLength(3); // peer list, head, bubble
    expect(screen.getByText(`${evil} 正在输入消息...`)).toBeInTheDocument();
    expect(document.querySelector("img")).toBeNull();
  });
});

describe("ChatPanel sending text", () => {
  it("ignores blank text, trims what it sends, appends the answer and empties the input", async () => {
    const answer: ChatMessage = message({ msgId: "m-9", from: SELF_ID, to: PEER.id, content: "你好", status: "sent" });
    const { fake, props } = setup({}, { send_chat: answer });
    const user = userEvent.setup();
    await user.type(input(), "   ");
    expect(sendButton()).toBeDisabled();
    await user.type(input(), "{Enter}");
    expect(fake.callsOf("send_chat")).toHaveLength(0);

    await user.type(input(), " 你好  {Enter}");
    expect(fake.callsOf("send_chat")).toEqual([{ peerId: PEER.id, text: "你好" }]);
    expect(props.onSent).toHaveBeenCalledWith(answer);
    expect(input()).toHaveValue("");
  });

  it("sends once while a send is under way and keeps the text when it fails", async () => {
    const pending = deferred<unknown>();
    const { fake, props } = setup({}, { send_chat: () => pending.promise });
    const user = userEvent.setup();
    await user.type(input(), "在吗");
    await user.keyboard("{Enter}{Enter}");
    fireEvent.submit(input().closest("form")!);
    expect(fake.callsOf("send_chat")).toHaveLength(1);
    expect(sendButton()).toBeDisabled();
    expect(input()).toBeEnabled();

    await act(async () => pending.reject("消息未能送达 书房的笔记本（信道未连接）"));
    expect(props.onError).toHaveBeenCalledWith("消息未能送达 书房的笔记本（信道未连接）");
    expect(props.onSent).not.toHaveBeenCalled();
    expect(input()).toHaveValue("在吗");
    expect(sendButton()).toBeEnabled();
  });

  it("keeps text typed during a send and leaves a conversation opened meanwhile alone", async () => {
    const pending = deferred<unknown>();
    const { props, rerender } = setup({}, { send_chat: () => pending.promise });
    const user = userEvent.setup();
    await user.type(input(), "第一条{Enter}");
    await user.type(input(), "，第二条");
    rerender({ peer: OTHER });
    await act(async () =>
      pending.resolve(message({ msgId: "m-1", from: SELF_ID, to: PEER.id, content: "第一条", status: "sent" })),
    );
    expect(props.onSent).not.toHaveBeenCalled();
    expect(input()).toHaveValue("第一条，第二条");
  });
});

describe("ChatPanel typing notices", () => {
  it("sends at most one notice per 1500 ms, also across peer changes", async () => {
    // Only the clock is faked: the notice interval is measured with Date.now().
    vi.useFakeTimers({ toFake: ["Date"] });
    const t0 = 1_700_000_000_000;
    vi.setSystemTime(t0);
    const { fake, rerender } = setup();
    const user = userEvent.setup();
    for (let i = 0; i < 10; i += 1) {
      vi.setSystemTime(t0 + i * 100);
      await user.type(input(), "a");
    }
    expect(input()).toHaveValue("aaaaaaaaaa");
    expect(fake.callsOf("send_typing")).toEqual([{ peerId: PEER.id }]);

    vi.setSystemTime(t0 + 1499);
    rerender({ peer: OTHER });
    await user.type(input(), "b");
    expect(fake.callsOf("send_typing")).toHaveLength(1);

    vi.setSystemTime(t0 + 1500);
    await user.type(input(), "c");
    expect(fake.callsOf("send_typing")).toEqual([{ peerId: PEER.id }, { peerId: OTHER.id }]);
  });

  it("ignores a failed notice", async () => {
    const { fake, props } = setup();
    fake.fail("send_typing", "对端不在线");
    await userEvent.type(input(), "x");
    await act(async () => {});
    expect(fake.callsOf("send_typing")).toHaveLength(1);
    expect(props.onError).not.toHaveBeenCalled();
  });
});

describe("ChatPanel messages", () => {
  it("shows the delivery mark of own messages only", () => {
    setup({
      messages: [
        message({ msgId: "a", from: SELF_ID, to: PEER.id, content: "已发出", status: "sent" }),
        message({ msgId: "b", from: SELF_ID, to: PEER.id, content: "已到达", status: "delivered" }),
        message({ msgId: "c", content: "对方的话" }),
      ],
    });
    const entry = (text: string) => screen.getByText(text).closest("li")!;
    expect(within(entry("已发出")).getByRole("img", { name: "已发送" })).toBeInTheDocument();
    expect(within(entry("已到达")).getByRole("img", { name: "已送达" })).toBeInTheDocument();
    expect(within(entry("对方的话")).queryByRole("img")).toBeNull();
  });

  it("shows the typing line only for the open peer, below its messages", () => {
    const { rerender } = setup({ messages: [message({ content: "在吗" })], typingPeerId: OTHER.id });
    expect(screen.queryByText(/正在输入消息/)).toBeNull();
    rerender({ typingPeerId: PEER.id });
    expect(screen.getByText("书房的笔记本 正在输入消息...")).toBeInTheDocument();
  });

  it("shows only the placeholder in an empty conversation, even while the peer types", () => {
    const { rerender } = setup({ typingPeerId: PEER.id });
    expect(screen.getByText("局域网 WebSocket 全双工通道")).toBeInTheDocument();
    expect(screen.queryByText(/正在输入消息/)).toBeNull();
    rerender({ messages: [message({ content: "在吗" })] });
    expect(screen.queryByText("局域网 WebSocket 全双工通道")).toBeNull();
    expect(screen.getByText("书房的笔记本 正在输入消息...")).toBeInTheDocument();
  });
});

describe("ChatPanel long conversation", () => {
  const ROW = 100;
  const conversation = (n: number) =>
    Array.from({ length: n }, (_, i) =>
      message({ msgId: `m-${i}`, content: `消息-${String(i).padStart(4, "0")}`, timestamp: 1_700_000_000_000 + i }),
    );
  const drawn = () => [...document.querySelectorAll("ol > li")].map((li) => li.textContent ?? "");

  // jsdom lays nothing out: rows are ROW high, the box scrolls as far as its rows reach.
  function layOutBox(count: () => number) {
    layOutRows(ROW);
    vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(() => 16 + count() * (ROW + 16) + 16);
    // A browser reports a scroll after the call that made it.
    HTMLElement.prototype.scrollTo = function (this: HTMLElement, options?: ScrollToOptions | number) {
      const top = typeof options === "object" ? (options.top ?? 0) : 0;
      setTimeout(() => act(() => scrollBoxTo(this, Math.min(top, this.scrollHeight - this.clientHeight))));
    } as typeof HTMLElement.prototype.scrollTo;
  }

  afterEach(() => {
    vi.restoreAllMocks();
    Reflect.deleteProperty(HTMLElement.prototype, "scrollTo");
  });

  it("draws only the newest messages in view once opened, in order, and follows a new one", async () => {
    let messages = conversation(500);
    layOutBox(() => messages.length);
    const { rerender } = setup({ messages, typingPeerId: PEER.id });

    await vi.waitFor(() => expect(drawn().at(-1)).toMatch(/^消息-0499/));
    const view = drawn();
    expect(view.length).toBeLessThanOrEqual(Math.ceil(768 / ROW) + 2 * 6 + 1);
    expect(view).toEqual([...view].sort());
    expect(screen.queryByText("消息-0000")).toBeNull();
    // The typing line stays below the newest message.
    const typing = screen.getByText("书房的笔记本 正在输入消息...");
    expect(screen.getByText("消息-0499").compareDocumentPosition(typing) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();

    // Scrolled back to the start, a new message brings the end into view again.
    act(() => scrollBoxTo(typing.parentElement!, 0));
    await vi.waitFor(() => expect(drawn()[0]).toMatch(/^消息-0000/));
    messages = [...messages, message({ msgId: "m-new", content: "最新一条", timestamp: 1_700_000_001_000 })];
    rerender({ messages });
    await vi.waitFor(() => expect(drawn().at(-1)).toMatch(/^最新一条/));
    expect(screen.queryByText("消息-0000")).toBeNull();
  });
});

const fileCard = (fileName: string, fileType: string, over: Partial<ChatMessage> = {}): ChatMessage =>
  message({
    msgId: `card-${fileName}`,
    type: "file_card",
    content: "",
    fileMetadata: { fileId: `id-${fileName}`, fileName, fileSize: 1536, fileType },
    ...over,
  });

const receivedFile = (fileName: string, exists: boolean): ReceivedFile => ({
  fileId: `id-${fileName}`,
  fileName,
  fileSize: 1536,
  fileType: "application/octet-stream",
  createdAt: 1,
  fromDeviceId: PEER.id,
  fromDeviceName: PEER.name,
  savedPath: `/home/lin/Downloads/Corvanta/${fileName}`,
  sha256: "",
  exists,
});

describe("ChatPanel file cards", () => {
  it("previews a received .JPG of any type and reveals other files from their card", async () => {
    const { fake, props } = setup(
      {
        messages: [fileCard("IMG_2041.JPG", "application/octet-stream"), fileCard("报告.pdf", "application/pdf")],
        receivedFiles: [receivedFile("IMG_2041.JPG", true), receivedFile("报告.pdf", true)],
      },
      { reveal_in_folder: null },
    );
    const img = await screen.findByRole("img", { name: "IMG_2041.JPG" });
    expect(img).toHaveAttribute(
      "src",
      `corvanta-file://localhost/${encodeURIComponent("/home/lin/Downloads/Corvanta/IMG_2041.JPG")}`,
    );
    expect(fake.callsOf("allow_preview").at(-1)).toEqual({ path: "/home/lin/Downloads/Corvanta/IMG_2041.JPG" });
    expect(screen.getAllByText("1.5 KB")).toHaveLength(2);

    const pdf = screen.getByText("报告.pdf").closest("li")!;
    expect(within(pdf).getByText("✓ 局域网传输完成")).toBeInTheDocument();
    await userEvent.click(within(pdf).getByRole("button", { name: "在文件夹中显示" }));
    expect(fake.callsOf("reveal_in_folder")).toEqual([{ path: "/home/lin/Downloads/Corvanta/报告.pdf" }]);

    fake.fail("reveal_in_folder", "文件已被移动或删除");
    await userEvent.click(within(pdf).getByRole("button", { name: "在文件夹中显示" }));
    expect(props.onError).toHaveBeenCalledWith("文件已被移动或删除");
  });

  it("shows a plain card without reveal when no local file is known", () => {
    const { fake } = setup({
      messages: [fileCard("照片.png", "image/png")],
      receivedFiles: [receivedFile("照片.png", false)],
    });
    const card = screen.getByText("照片.png").closest("li")!;
    expect(within(card).getByText("✓ 局域网传输完成")).toBeInTheDocument();
    expect(within(card).queryByRole("button")).toBeNull();
    expect(fake.callsOf("allow_preview")).toHaveLength(0);
  });

  it("sends chosen files to the open peer with the chunk size", async () => {
    const { fake, props } = setup({}, { expand_paths: ["/data/a.txt"], send_files: [] });
    fake.dialogAnswers.push("/data/a.txt", null);
    const attach = screen.getByRole("button", { name: "选择文件直接发送给对端" });
    await userEvent.click(attach);
    expect(fake.dialogs[0]).toMatchObject({ multiple: true, directory: false });
    expect(fake.callsOf("expand_paths")).toEqual([{ paths: ["/data/a.txt"] }]);
    expect(fake.callsOf("send_files")).toEqual([{ paths: ["/data/a.txt"], targetId: PEER.id, chunkSize: 2 * 1048576 }]);

    await userEvent.click(attach); // cancelled
    expect(fake.callsOf("expand_paths")).toHaveLength(1);

    fake.dialogAnswers.push(["/data/big"]);
    fake.fail("expand_paths", "单次最多添加 5000 个文件，请分批发送");
    await userEvent.click(attach);
    expect(props.onError).toHaveBeenCalledWith("单次最多添加 5000 个文件，请分批发送");
    expect(fake.callsOf("send_files")).toHaveLength(1);
  });
});

describe("ImagePreview and the viewer", () => {
  const imageCard = (path: string) =>
    fileCard("cat.png", "image/png", { msgId: "img", localPath: path });

  it("drops an answer for a path that is no longer shown", async () => {
    const answers = new Map<string, ReturnType<typeof deferred<unknown>>>();
    const { rerender } = setup(
      { messages: [imageCard("/old/cat.png")] },
      {
        allow_preview: (a: Record<string, unknown>) => {
          const d = deferred<unknown>();
          answers.set(String(a.path), d);
          return d.promise;
        },
      },
    );
    expect(screen.getByTestId("image-preview-loading")).toBeInTheDocument();
    rerender({ messages: [imageCard("/new/cat.png")] });
    await act(async () => answers.get("/new/cat.png")!.resolve("/new/cat.png"));
    await act(async () => answers.get("/old/cat.png")!.resolve("/old/cat.png"));
    expect(screen.getByRole("img", { name: "cat.png" })).toHaveAttribute(
      "src",
      `corvanta-file://localhost/${encodeURIComponent("/new/cat.png")}`,
    );
  });

  it("says the image is gone when the preview is refused or the file does not load", async () => {
    const { fake, rerender } = setup({ messages: [imageCard("/gone/cat.png")] });
    fake.fail("allow_preview", "文件已被移动或删除");
    rerender({ messages: [imageCard("/gone/cat2.png")] });
    expect(await screen.findByText("图片已不在本机，无法预览")).toBeInTheDocument();

    fake.answer("allow_preview", (a: Record<string, unknown>) => a.path);
    rerender({ messages: [imageCard("/moved/cat.png")] });
    fireEvent.error(await screen.findByRole("img", { name: "cat.png" }));
    expect(screen.getByText("图片已不在本机，无法预览")).toBeInTheDocument();
  });

  it("opens the viewer, which closes on Esc and the backdrop but not on the image", async () => {
    const { fake, props } = setup({ messages: [imageCard("/home/lin/cat.png")] }, { reveal_in_folder: null });
    const user = userEvent.setup();
    const open = async () => {
      await user.click(await screen.findByRole("img", { name: "cat.png" }));
      return screen.getByRole("dialog", { name: "cat.png" });
    };

    let viewer = await open();
    await user.click(within(viewer).getByRole("img", { name: "cat.png" }));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    await user.click(within(viewer).getByRole("button", { name: "在文件夹中显示" }));
    expect(fake.callsOf("reveal_in_folder")).toEqual([{ path: "/home/lin/cat.png" }]);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();

    viewer = await open();
    await user.click(viewer);
    expect(screen.queryByRole("dialog")).toBeNull();

    viewer = await open();
    await user.click(within(viewer).getByRole("button", { name: "关闭 (Esc)" }));
    expect(screen.queryByRole("dialog")).toBeNull();

    // Esc with the viewer closed does nothing.
    await user.keyboard("{Escape}");
    expect(props.onClearHistory).not.toHaveBeenCalled();
  });
});

