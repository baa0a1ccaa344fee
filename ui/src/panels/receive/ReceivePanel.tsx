import { FolderDown } from "lucide-react";
import type { AppConfig, ReceivedFile } from "../../api/types";
import { PanelPlaceholder } from "../../components/PanelPlaceholder";

export interface ReceivePanelProps {
  config: AppConfig;
  /** Newest first. */
  receivedFiles: ReceivedFile[];
  onUpdateConfig: (patch: Partial<AppConfig>) => void;
  onRefreshList: () => void;
  onDeleteRecord: (fileId: string) => void;
  onError: (message: string) => void;
}

export function ReceivePanel(props: ReceivePanelProps) {
  return <PanelPlaceholder icon={FolderDown} title="接收管理" hint={`保存到 ${props.config.savePath}`} />;
}
