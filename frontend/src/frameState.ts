// State the frame shares with the views: what the route guard needs of the sign-in, token-service
// and provider stores, and whether the chat view's search bar is open (the window's key handler
// leaves Escape to the bar then).
import { onScopeDispose, reactive, watchEffect } from 'vue';

export const frameState = reactive({
  authLoaded: false,
  quillfenLoaded: false,
  providersLoaded: false,
  signedIn: false,
  modelServiceConfigured: false,
  searchOpen: false,
});

/** Called in a view's setup: mirrors its search bar's open state until the view goes away. */
export function trackSearchBar(isOpen: () => boolean): void {
  watchEffect(() => (frameState.searchOpen = isOpen()));
  onScopeDispose(() => (frameState.searchOpen = false));
}
