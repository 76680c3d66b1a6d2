import { mountWorkspace } from "./workspace/workspace_root";

const root = document.getElementById("root");
if (root) mountWorkspace(root);
