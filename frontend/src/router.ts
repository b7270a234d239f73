import { createRouter, createWebHashHistory, type Router } from 'vue-router';
import { frameState } from './frameState';

export function createAppRouter(): Router {
  const router = createRouter({
    history: createWebHashHistory(),
    routes: [
      { path: '/', redirect: '/loading' },
      { path: '/loading', name: 'loading', component: () => import('./views/StartupLoadingView.vue'), meta: { public: true } },
      { path: '/login', name: 'login', component: () => import('./views/LoginView.vue'), meta: { public: true } },
      { path: '/new', name: 'new-session', component: () => import('./views/NewSessionView.vue') },
      { path: '/chat', name: 'chat', component: () => import('./views/ChatView.vue') },
    ],
  });
  router.beforeEach((to) => {
    if (to.meta.public) return true;
    if (!frameState.authLoaded || !frameState.quillfenLoaded || !frameState.providersLoaded) {
      return { name: 'loading', query: { redirect: to.fullPath } };
    }
    // Without a sign-in a provider of the user's own serves the models.
    if (frameState.signedIn || frameState.modelServiceConfigured) return true;
    return { name: 'login', query: { redirect: to.fullPath } };
  });
  return router;
}
