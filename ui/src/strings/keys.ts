import type { zh } from "./zh";

// Every text key of the page; both tables hold exactly these.
export type TextKey = keyof typeof zh;
