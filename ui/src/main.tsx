import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/app";
import { installWindowHandlers, startBridge } from "./lib/bridge";
import "./styles/index.css";

startBridge();
installWindowHandlers();
const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
