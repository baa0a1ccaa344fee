import { MessageSquare } from "lucide-react";
import type { ChatMessage, DeviceInfo, ReceivedFile, TransferTask } from "../../api/types";
import { PanelPlaceholder } from "../../components/PanelPlaceholder";

export interface ChatPanelProps {
  selfDevice: DeviceInfo;
  devices: DeviceInfo[];
  /** The peer whose conversation is open. */
  peer: DeviceInfo | null;
  /** The open conversation: history ascending by time, then appended messages. */
  messages: ChatMessage[];
  receivedFiles: ReceivedFile[];
  tasks: TransferTask[];
  typingPeerId: string | null;
  chunkSizeBytes: number;
  onSelectPeer: (device: DeviceInfo) => void;
  onClearHistory: () => void;
  onSent: (message: ChatMessage) => void;
  onError: (message: string) => void;
}

export function ChatPanel(props: ChatPanelProps) {
  return (
    <PanelPlaceholder
      icon={MessageSquare}
      title="即时通信"
      hint={props.peer ? `与 ${props.peer.name} 的会话` : "尚未选择会话"}
    />
  );
}
