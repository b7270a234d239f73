// What the route guard needs of the sign-in, token-service and provider stores.
import { reactive } from 'vue';

export const frameState = reactive({
  authLoaded: false,
  quillfenLoaded: false,
  providersLoaded: false,
  signedIn: false,
  modelServiceConfigured: false,
});
