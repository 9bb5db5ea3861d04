import { I18nProvider } from "@/strings";
import { ErrorBoundary } from "./error-boundary";
import { MainView } from "./main-view";

export function App() {
  return (
    <ErrorBoundary>
      <I18nProvider>
        <MainView />
      </I18nProvider>
    </ErrorBoundary>
  );
}
