// Sign-out, shared by every sign-out control: the error text to show inline,
// or the empty text on success.
import { invoke } from "/assets/js/bridge.js";

export async function logout() {
  try {
    await invoke("logout");
    return "";
  } catch (error) {
    return (error && error.message) || "logout failed";
  }
}
