// Which page the frame shows, and the preferences page's tab; screens ask for pages through here.
import { reactive } from 'vue';

export type PageId = 'overview' | 'profiles' | 'preferences' | 'about' | 'service';
export type PreferencesTab = 'general' | 'rules' | 'notifications' | 'diagnostics';

export interface PageEntry {
  id: PageId;
  label: string;
  icon: string;
  section: string;
  subtitle?: string;
}

export const pages: PageEntry[] = [
  { id: 'overview', label: 'Обзор', icon: 'House', section: 'Сеть' },
  { id: 'profiles', label: 'Профили', icon: 'Layers3', section: 'Настройки', subtitle: 'Настройки для каждой рабочей сети' },
  { id: 'preferences', label: 'Основные', icon: 'Settings2', section: 'Настройки', subtitle: 'Приложение, правила и диагностика' },
  { id: 'about', label: 'О программе', icon: 'Info', section: 'Настройки', subtitle: 'Продуманная маршрутизация для macOS' },
  { id: 'service', label: 'Системная служба', icon: 'ShieldCheck', section: 'Система' },
];

export const navigation = reactive({
  page: 'overview' as PageId,
  preferencesTab: 'general' as PreferencesTab,
});

export function showPage(page: PageId): void {
  navigation.page = page;
}

export function showPreferences(tab: PreferencesTab): void {
  navigation.preferencesTab = tab;
  navigation.page = 'preferences';
}

export function pageEntry(id: PageId): PageEntry {
  return pages.find((entry) => entry.id === id) ?? pages[0]!;
}
