@echo off
rem 毎晩のバックアップ
xcopy /s /y C:\data D:\backup
