import { Send } from "lucide-react";
import type { DeviceInfo, TransferTask } from "../../api/types";
import { PanelPlaceholder } from "../../components/PanelPlaceholder";

export interface TransferPanelProps {
  selfDevice: DeviceInfo;
  devices: DeviceInfo[];
  /** In display order. */
  tasks: TransferTask[];
  preferredTargetId: string | null;
  chunkSizeBytes: number;
  onChangeChunkSize: (size: number) => void;
  onSimulateDisconnect: () => void;
  onDeleteTask: (fileId: string) => void;
  onClearFinished: () => void;
  onError: (message: string) => void;
}

export function TransferPanel(props: TransferPanelProps) {
  return <PanelPlaceholder icon={Send} title="文件传输" hint={`${props.tasks.length} 个传输任务`} />;
}
